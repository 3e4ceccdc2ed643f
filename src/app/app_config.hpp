#pragma once
#include "core/result.hpp"
#include "shell/app.hpp"

namespace mivora {

// The application's built-in configuration: identifier, the window "main", the bridge port.
Result<shell::AppConfig> build_app_config(bool headless_requested);

}  // namespace mivora
