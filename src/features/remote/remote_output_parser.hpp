#pragma once
// What ssh prints on its way to a ready session service, split into what the user sees (the
// authentication output: host-key questions, password prompts, banners) and the bootstrap's
// control frames:
//
//     "\r\n__MV_REMOTE_" N "_" KIND "__" base64-data "__MV_REMOTE_END__\n"
//
// N is the connection's 32-digit nonce, so nothing the remote login prints before the bootstrap
// can forge a frame. The parser starts in authentication mode (bytes pass through raw, except that
// a marker split across chunks is held back until it is complete or ruled out) and enters control
// mode at the upload marker or an error frame; there terminal controls and line breaks are filtered
// out, and the first ready or error frame closes it. Pure and single-threaded: one per connection.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mivora {

inline constexpr std::size_t kAuthOutputLimit = 32'768;
inline constexpr std::size_t kControlFrameLimit = 131'072;

struct ServerDescriptor {
    std::uint16_t port = 0;
    std::string token;
    std::uint32_t version = 0;
    std::uint32_t pid = 0;
    std::string root;
    std::uint32_t protocol = 0;
};

// A descriptor in JSON text, or none when it is not one the client may use.
std::optional<ServerDescriptor> parse_server_descriptor(std::string_view text);

namespace control_event {
struct Output {
    std::string bytes;
};
struct UploadRequested {};
struct Ready {
    ServerDescriptor descriptor;
};
struct Error {
    std::string code;
};
}  // namespace control_event
using ControlEvent =
    std::variant<control_event::Output, control_event::UploadRequested, control_event::Ready, control_event::Error>;

struct ControlMarkers {
    std::string upload;        // "__MV_REMOTE_" N "_UPLOAD____MV_REMOTE_END__"
    std::string ready_prefix;  // "__MV_REMOTE_" N "_READY__"
    std::string error_prefix;  // "__MV_REMOTE_" N "_ERROR__"
    static ControlMarkers for_nonce(std::string_view nonce);
};
inline constexpr std::string_view kControlEndMarker = "__MV_REMOTE_END__";

// Drops line breaks, CSI and OSC sequences; `state` carries an unfinished sequence between calls.
std::string strip_terminal_controls(std::uint8_t& state, std::string_view bytes);
std::optional<std::size_t> find_subslice(std::string_view buffer, std::string_view needle);
// The largest n such that `buffer` ends with the first n bytes of `marker`.
std::size_t marker_prefix_overlap(std::string_view buffer, std::string_view marker);

class RemoteOutputParser {
public:
    explicit RemoteOutputParser(ControlMarkers markers) : markers_(std::move(markers)) {}
    std::vector<ControlEvent> feed(std::string_view chunk);
    bool closed() const { return closed_; }

private:
    void control(std::vector<ControlEvent>& events, bool size_check);

    ControlMarkers markers_;
    std::string pending_;
    bool control_mode_ = false;
    bool closed_ = false;
    std::uint8_t filter_state_ = 0;
};

// Appends decoded text to `auth_output`, keeping at most its last kAuthOutputLimit bytes from a
// character boundary.
void append_auth_output(std::string& auth_output, std::string_view text);

}  // namespace mivora
