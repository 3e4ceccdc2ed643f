#pragma once
// A real host application (with its loopback bridge on a free port) for tests.
#include <gtest/gtest.h>

#include <memory>

#include "host/app.hpp"

namespace mivora::testing {

inline std::unique_ptr<host::App> make_test_app(host::AppBuilder builder = {},
                                                 std::vector<std::string> labels = {"main"}) {
    host::AppConfig config;
    config.bridge_port = 0;
    config.headless = false;  // nothing printed on standard output
    for (auto& label : labels) {
        host::WindowConfig w;
        w.label = label;
        config.windows.push_back(w);
    }
    auto app = builder.build(std::move(config));
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error());
    return app ? std::move(*app) : nullptr;
}

}  // namespace mivora::testing
