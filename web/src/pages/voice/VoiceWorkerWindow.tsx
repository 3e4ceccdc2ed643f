// The hidden voice worker window ("index.html?worker=voice"). Recording and recognition follow with
// the voice input.
export default function VoiceWorkerWindow() {
    return null;
}
