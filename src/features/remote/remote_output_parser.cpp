/*
 * Turns the bootstrap's output, as it streams from ssh's terminal, into events. Until a marker
 * appears, bytes pass through as Output events, except for a tail that could be the start of a
 * marker split across chunks. When the upload or error marker is seen, the parser enters control
 * mode: it strips terminal escapes and line breaks, then waits for one ready or error frame whose
 * base64 payload ends at kControlEndMarker. A ready payload must pass strict JSON and field checks
 * to become a ServerDescriptor. After one frame the parser closes and ignores all further input.
 */
#include "features/remote/remote_output_parser.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/utf8_text.hpp"

namespace mivora {
namespace {

bool valid_token(std::string_view token) {
    // A token is 16 to 512 bytes of ASCII letters, digits, '_' and '-'.
    if (token.size() < 16 || token.size() > 512) return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

template <class T>
bool read_unsigned(const json& object, const char* key, T& out) {
    // A key that appears twice is refused rather than taking either value. The value must be an
    // unsigned integer no larger than T's maximum, so port 70000 fails for uint16_t; negative
    // integers fail because only the unsigned branch returns true.
    if (has_duplicate_key(object, key)) return false;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(v);
        return true;
    }
    return false;
}

bool read_text(const json& object, const char* key, std::string& out) {
    if (has_duplicate_key(object, key)) return false;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::optional<ServerDescriptor> parse_server_descriptor(std::string_view text) {
    auto parsed = parse_json_tracking_duplicates(text, 128);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    ServerDescriptor d;
    if (!read_unsigned(*parsed, "port", d.port) || !read_text(*parsed, "token", d.token) ||
        !read_unsigned(*parsed, "version", d.version) || !read_unsigned(*parsed, "pid", d.pid) ||
        !read_text(*parsed, "root", d.root) || !read_unsigned(*parsed, "protocol", d.protocol))
        return std::nullopt;
    // Beyond the shape checks, port and pid must be nonzero and version and protocol exactly 1.
    // Root must be an absolute path of at most 4096 bytes of valid UTF-8 with no control
    // characters. Any failure gives nullopt, never a partial descriptor.
    if (d.port == 0 || d.pid == 0 || d.version != 1 || d.protocol != 1 || !valid_token(d.token)) return std::nullopt;
    if (!d.root.starts_with('/') || d.root.size() > 4096 || find_utf8_error(d.root) || has_control_characters(d.root))
        return std::nullopt;
    return d;
}

ControlMarkers ControlMarkers::for_nonce(std::string_view nonce) {
    // All three markers share the prefix "__MV_REMOTE_<nonce>_". The upload marker includes
    // kControlEndMarker and is matched whole; the ready and error markers are prefixes, followed
    // by a payload and then the end marker.
    std::string base = "__MV_REMOTE_" + std::string(nonce) + "_";
    return {base + "UPLOAD__" + std::string(kControlEndMarker), base + "READY__", base + "ERROR__"};
}

// A state machine whose state persists across calls: 0 is text, 1 follows ESC, 2 is inside CSI
// until a final byte in 0x40..0x7E, 3 is inside OSC until BEL or ESC, and 4 follows ESC inside
// OSC, where '\\' ends it. CR and LF are dropped in text, so a payload the terminal wrapped joins
// back together. For example, "\x1b[32mAB\r\n" gives "AB".
std::string strip_terminal_controls(std::uint8_t& state, std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        switch (state) {
            case 0:
                if (c == 0x1B) state = 1;
                else if (c != '\n' && c != '\r') out += ch;
                break;
            case 1: state = c == '[' ? 2 : c == ']' ? 3 : 0; break;
            case 2:
                if (c >= 0x40 && c <= 0x7E) state = 0;
                break;
            case 3:
                if (c == 0x07) state = 0;
                else if (c == 0x1B) state = 4;
                break;
            default: state = c == '\\' ? 0 : 3; break;
        }
    }
    return out;
}

std::optional<std::size_t> find_subslice(std::string_view buffer, std::string_view needle) {
    auto at = buffer.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

// Returns the longest n such that the buffer ends with the marker's first n bytes; a buffer ending
// "xx__MV" checked against a marker starting "__MV_REMOTE_" gives 4.
std::size_t marker_prefix_overlap(std::string_view buffer, std::string_view marker) {
    for (std::size_t n = std::min(buffer.size(), marker.size()); n > 0; --n)
        if (buffer.ends_with(marker.substr(0, n))) return n;
    return 0;
}

std::vector<ControlEvent> RemoteOutputParser::feed(std::string_view chunk) {
    std::vector<ControlEvent> events;
    // Once a frame or an oversize error has closed the parser, every chunk is ignored.
    if (closed_) return events;
    if (control_mode_) {
        // In control mode each chunk is stripped and then appended, and only here is the frame
        // size checked.
        pending_ += strip_terminal_controls(filter_state_, chunk);
        control(events, true);
        return events;
    }
    pending_.append(chunk);
    // The error marker is checked first, so if both markers are in the buffer the error wins even
    // when the upload marker comes earlier. Text before the marker goes out unstripped as Output.
    // The error prefix itself stays in pending_ so that control() can find it.
    if (auto e = find_subslice(pending_, markers_.error_prefix)) {
        if (*e > 0) events.push_back(control_event::Output{pending_.substr(0, *e)});
        auto rest = pending_.substr(*e);
        control_mode_ = true;
        pending_ = strip_terminal_controls(filter_state_, rest);
        control(events, false);
    } else if (auto u = find_subslice(pending_, markers_.upload)) {
        if (*u > 0) events.push_back(control_event::Output{pending_.substr(0, *u)});
        // The upload marker is consumed, and UploadRequested is emitted before any frame that
        // followed it in the same chunk.
        auto rest = pending_.substr(*u + markers_.upload.size());
        control_mode_ = true;
        pending_ = strip_terminal_controls(filter_state_, rest);
        events.push_back(control_event::UploadRequested{});
        control(events, false);
    } else {
        // Holding back the longest marker prefix at the tail stops a marker split across chunks
        // from leaking out as Output; with "__MV" at the end, those 4 bytes wait for the next
        // chunk.
        auto keep = std::max(marker_prefix_overlap(pending_, markers_.upload),
                             marker_prefix_overlap(pending_, markers_.error_prefix));
        if (pending_.size() > keep) {
            events.push_back(control_event::Output{pending_.substr(0, pending_.size() - keep)});
            pending_.erase(0, pending_.size() - keep);
        }
    }
    return events;
}

void RemoteOutputParser::control(std::vector<ControlEvent>& events, bool size_check) {
    // Exceeding kControlFrameLimit closes the parser for good and reports
    // remote_control_frame_too_large.
    if (size_check && pending_.size() > kControlFrameLimit) {
        pending_.clear();
        closed_ = true;
        events.push_back(control_event::Error{"remote_control_frame_too_large"});
        return;
    }
    auto r = find_subslice(pending_, markers_.ready_prefix);
    auto e = find_subslice(pending_, markers_.error_prefix);
    if (!r && !e) {
        // While no frame has started, a buffer over 16,384 bytes is cut down to its last 512
        // bytes, so stray output cannot grow it without bound.
        if (pending_.size() > 16'384) pending_.erase(0, pending_.size() - 512);
        return;
    }
    // If both a ready and an error prefix are present, ready is chosen whatever their positions.
    // Without the end marker, the parser returns and waits for more input.
    bool ready = r.has_value();
    std::size_t start = ready ? *r + markers_.ready_prefix.size() : *e + markers_.error_prefix.size();
    auto end = pending_.find(kControlEndMarker, start);
    if (end == std::string::npos) return;
    auto payload = base64_decode_strict(std::string_view(pending_).substr(start, end - start));
    if (ready) {
        std::optional<ServerDescriptor> d;
        if (payload && !find_utf8_error(*payload)) d = parse_server_descriptor(*payload);
        if (d) events.push_back(control_event::Ready{std::move(*d)});
        else events.push_back(control_event::Error{"remote_invalid_server_descriptor"});
    } else {
        // An error payload that is valid UTF-8, at most 255 bytes and a single line becomes the
        // event's code exactly as sent; anything else is reported as remote_deployment_failed.
        if (payload && !find_utf8_error(*payload) && payload->size() <= 255 &&
            payload->find('\n') == std::string::npos)
            events.push_back(control_event::Error{*payload});
        else events.push_back(control_event::Error{"remote_deployment_failed"});
    }
    // Exactly one frame is handled; anything after it is discarded.
    pending_.clear();
    closed_ = true;
}

void append_auth_output(std::string& auth_output, std::string_view text) {
    auth_output.append(text);
    if (auth_output.size() <= kAuthOutputLimit) return;
    // Drops the oldest bytes to keep at most kAuthOutputLimit. The cut moves forward past
    // continuation bytes so the kept text starts on a code point boundary, which can leave it a
    // few bytes under the limit.
    std::size_t cut = auth_output.size() - kAuthOutputLimit;
    while (cut < auth_output.size() && is_utf8_continuation(static_cast<unsigned char>(auth_output[cut]))) ++cut;
    auth_output.erase(0, cut);
}

}  // namespace mivora
