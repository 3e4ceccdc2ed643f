#include "app/setup.hpp"
#include "features/git/git_status.hpp"
#include "core/text.hpp"
