#pragma once
// The marketplace tests' fake host: the four endpoints go to https://market.test, which connects
// to a loopback TLS server whose certificate names `host`, and loopback addresses pass the guard.
#include <optional>
#include <string>

#include "core/http_client.hpp"
#include "features/skill_marketplace/marketplace_guard.hpp"
#include "support/loopback_tls.hpp"

namespace mivora::testing {

inline http::OutsideOverride marketplace_redirection(const LoopbackTlsServer& server, const std::string& host = "market.test") {
    http::OutsideOverride redirection;
    for (auto name : {"marketplace.api", "marketplace.raw", "marketplace.web", "marketplace.service"})
        redirection.addresses[name] = {"https://market.test"};
    redirection.connect_to = {host + ":443:127.0.0.2:" + std::to_string(server.port())};
    redirection.ca_file = server.ca_file();
    return redirection;
}

inline void redirect_marketplace(http::OutsideOverride redirection) {
    http::set_outside_override(std::move(redirection));
    set_marketplace_test_admitted_blocks({"127.0.0.0/8"});
}

inline void undo_marketplace_redirect() {
    set_marketplace_test_admitted_blocks({});
    http::set_outside_override(std::nullopt);
}

}  // namespace mivora::testing
