#pragma once
// Absolute URLs as browsers parse and serialize them (the WHATWG URL Standard, without a base URL).
// Proxy addresses, probe targets and update endpoints all go through this one parser, so that the
// addresses we show, compare and store are the same text a browser would produce.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

struct WebUrl {
    std::string scheme;                   // lower case, without the ':'
    std::string username;                 // percent-encoded
    std::optional<std::string> password;  // present when the user information held a ':'
    std::optional<std::string> host;      // serialized host (IPv6 in brackets); absent when none
    std::optional<std::uint16_t> port;    // absent when missing or the scheme's default
    std::string path;                     // serialized path
    std::optional<std::string> query;     // without the '?'
    std::optional<std::string> fragment;  // without the '#'

    bool is_special() const;
    // The host text, empty when there is none.
    std::string host_or_empty() const { return host.value_or(std::string()); }
    std::string serialize() const;
};

// Parses `input` as an absolute URL. Errors are short English reasons ("relative URL without a base",
// "invalid port number", ...).
Result<WebUrl> parse_web_url(std::string_view input);

// True for the schemes with special parsing rules (http, https, ws, wss, ftp, file).
bool is_special_scheme(std::string_view scheme);

// True for hosts on this machine: "localhost" (and its subdomains), 127.0.0.0/8 and [::1].
bool is_loopback_host(std::string_view serialized_host);

}  // namespace mivora
