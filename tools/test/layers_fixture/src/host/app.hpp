#pragma once
#include <vector>

#include "core/text.hpp"
#include "generated/web_assets.hpp"
