#pragma once
// A real shell application (with its loopback bridge on a free port) for tests.
#include <gtest/gtest.h>

#include <memory>

#include "shell/app.hpp"

namespace mivora::testing {

inline std::unique_ptr<shell::App> make_test_app(shell::AppBuilder builder = {},
                                                 std::vector<std::string> labels = {"main"}) {
    shell::AppConfig config;
    config.bridge_port = 0;
    config.headless = false;  // nothing printed on standard output
    for (auto& label : labels) {
        shell::WindowConfig w;
        w.label = label;
        config.windows.push_back(w);
    }
    auto app = builder.build(std::move(config));
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error());
    return app ? std::move(*app) : nullptr;
}

}  // namespace mivora::testing
