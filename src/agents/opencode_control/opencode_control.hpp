#pragma once
// Hands an OpenCode terminal its whole initial prompt through OpenCode's local server instead of
// typing it: the terminal starts OpenCode with its server on a loopback port and a password made
// for that one start; this step waits for the server, creates a session, submits the prompt, waits
// until the server shows it stored, and switches OpenCode's interface to that session.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace mivora {

struct OpenCodeControlRequest {
    std::string password;  // OPENCODE_SERVER_PASSWORD of that start
    std::uint16_t port = 0;
    std::string prompt;  // unchanged
    std::string project_path;
};

// The step's clock: fixed in the application, shorter in tests.
struct OpenCodeControlTiming {
    std::chrono::milliseconds deadline{15'000};  // waiting for the server and for the confirmation
    std::chrono::milliseconds poll_interval{100};
    std::chrono::milliseconds request_timeout{2'000};  // connection and whole request, each
    int select_attempts = 8;
    std::chrono::milliseconds select_interval{250};
};

inline constexpr std::size_t kOpenCodePasswordLength = 48;

// 48 ASCII letters and digits, each drawn uniformly from a secure source.
std::string make_opencode_password();

// "Basic " and the Base64 of "opencode:" + password.
std::string opencode_authorization(std::string_view password);

// Blocks until the prompt is with OpenCode or the step failed; the error is the text for the user.
// A session created for a prompt that was not confirmed is deleted again.
Unit control_opencode_session(const OpenCodeControlRequest& request, const OpenCodeControlTiming& timing = {});

}  // namespace mivora
