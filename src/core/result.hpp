#pragma once
// Errors are values: every fallible function returns Result<T>, an expected value or the error text
// that the user (or the error stream) sees.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace mivora {

template <class T>
using Result = std::expected<T, std::string>;

using Unit = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

// "{label}{cause}": the operation's label written once, followed by the cause.
inline std::unexpected<std::string> fail_with(std::string_view label, std::string_view cause) {
    std::string text;
    text.reserve(label.size() + cause.size());
    text.append(label).append(cause);
    return std::unexpected<std::string>(std::move(text));
}

// Prefixes the error of `r` with `label`, leaving a value untouched.
template <class T>
Result<T> with_label(std::string_view label, Result<T> r) {
    if (!r) return fail_with(label, r.error());
    return r;
}

}  // namespace mivora
