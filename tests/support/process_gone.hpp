#pragma once
// Whether a process has ended, as /proc tells it.
#include <sys/types.h>

#include <string>

#include "platform/process.hpp"

namespace mivora::testing {

// A process is gone once /proc no longer lists it or lists it as a zombie (an orphan whose new
// parent has not reaped it yet). A process reaped between the open and the read counts as gone.
inline bool process_gone(pid_t pid) {
    const std::string text = platform::read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or(std::string());
    if (text.empty()) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace mivora::testing
