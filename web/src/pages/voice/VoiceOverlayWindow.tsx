// The voice overlay window ("index.html?overlay=voice"). Its capsule follows with the voice input.
export default function VoiceOverlayWindow() {
    return null;
}
