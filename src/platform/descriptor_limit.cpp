#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <atomic>

namespace mivora {

namespace {

std::atomic<std::size_t> g_limit_before_raise{0};

std::size_t soft_of(const rlimit& limit) {
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

std::size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            std::size_t unset = 0;
            g_limit_before_raise.compare_exchange_strong(unset, soft_of(limit));
            limit = raised;
        }
    }
    return soft_of(limit);
}

std::size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return soft_of(limit);
}

std::size_t descriptor_limit_for_children() { return g_limit_before_raise.load(); }

}  // namespace mivora
