#pragma once
// Transcribing one recorded clip with MiMo's speech models: the clip goes as a data URL in one
// chat-completions request, and the recognised text is picked from the answer. An empty result is
// no failure; the caller decides what it means.
//
// Threads: `transcribe_audio` blocks for one HTTP exchange, bounded at 60 s; the command runs it on
// the blocking pool.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "features/voice/voice_polish.hpp"

namespace mivora::voice {

struct TranscribeRequest {
    std::string audio_base64;
    std::string mime_type;
    std::string model;
    std::string api_key;
    std::optional<std::string> auth_mode;
};

// The text of a content value: a string, an array of parts, or an object (see the .cpp).
std::optional<std::string> transcript_text_from_value(const json* value);
// Trims, removes trailing "/" and "\" characters, trims again.
std::string clean_transcript(std::string_view text);
// The failure text of an answer with a status outside 200-299 and its body.
std::string transcription_status_failure(std::uint16_t status, std::string_view body);
// The text of a successful answer's JSON.
std::string transcript_from_answer(const json& answer);
// The compact request body.
std::string build_transcription_body(const TranscribeRequest& request);

Result<std::string> transcribe_audio(const TranscribeRequest& request, const ProxyResolver& resolve_proxy);

}  // namespace mivora::voice
