#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

// The runtime data folder, independent of the running application; "data_dir_unavailable" when the
// user's data folder cannot be resolved.
Result<std::filesystem::path> runtime_data_dir();
Result<std::filesystem::path> runtime_descriptor_path();

// The content of the descriptor file: how a command-line client reaches the running application.
struct RuntimeDescriptor {
    std::uint8_t protocol_version = 1;
    std::uint16_t port = 0;   // the hook endpoint's loopback port
    std::string token;        // the hook endpoint's token
    std::uint32_t pid = 0;    // the application's process id
};

template <>
struct JsonRecord<RuntimeDescriptor> {
    static constexpr std::string_view name = "RuntimeDescriptor";
    static constexpr auto fields =
        std::make_tuple(field("protocolVersion", &RuntimeDescriptor::protocol_version),
                        field("port", &RuntimeDescriptor::port), field("token", &RuntimeDescriptor::token),
                        field("pid", &RuntimeDescriptor::pid));
};

}  // namespace mivora
