#pragma once
// Port and token of the loopback hook endpoint, made once at start-up. The token is a credential:
// it goes to the hook server, the runtime descriptor, the terminals' environment and the interface,
// and never to the error stream.
#include <cstdint>
#include <string>

#include "core/json_codec.hpp"

namespace mivora {

struct HookIngestConfig {
    std::uint16_t port = 0;
    std::string token;
};

// What `get_hook_ingest_config` answers.
struct HookIngestClientConfig {
    std::uint16_t port = 0;
    std::string token;
};

template <>
struct JsonRecord<HookIngestClientConfig> {
    static constexpr std::string_view name = "HookIngestClientConfig";
    static constexpr auto fields = std::make_tuple(field("port", &HookIngestClientConfig::port),
                                                   field("token", &HookIngestClientConfig::token));
};

// 64 lower-case hexadecimal characters: two 128-bit random numbers, each written with leading zeros.
std::string make_hook_token();

}  // namespace mivora
