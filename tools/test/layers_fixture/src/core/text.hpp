#pragma once
// A deliberately upward include: core must not see the desktop host.
#include <string>

#include "core/result.hpp"
#include "host/app.hpp"
