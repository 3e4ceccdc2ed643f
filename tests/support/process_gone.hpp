#pragma once
// Whether a process has ended, as /proc tells it.
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

namespace mivora::testing {

// A process is gone once /proc no longer lists it or lists it as a zombie (an orphan whose new
// parent has not reaped it yet).
inline bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) return true;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace mivora::testing
