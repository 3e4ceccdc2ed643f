#pragma once
// Compact JSON text with a hard byte limit.
//
// Recovery data is bounded on disk and in the database, so the encoder measures the document first
// and gives up as soon as the text would pass the limit; only a document that fits is then written,
// into a buffer reserved to its exact size. No buffer larger than the limit is ever built.
//
// Strings are written as UTF-8 with only the quotation mark, the backslash and U+0000..U+001F
// escaped (\b \t \n \f \r, the rest as \u00xx with lower-case digits). Invalid UTF-8 refuses the
// document.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace mivora {

// Appends text while the total stays within `limit` bytes; with `measure_only` nothing is stored and
// only the length is counted. Once a write was refused the sink stays failed.
class BoundedJsonSink {
public:
    BoundedJsonSink(std::size_t limit, bool measure_only) : limit_(limit), measure_only_(measure_only) {}

    bool append(std::string_view text);
    bool append_char(char c) { return append(std::string_view(&c, 1)); }
    // A JSON string literal, quotation marks included.
    bool append_string(std::string_view utf8);
    // Any JSON value, objects with their keys in the value's order.
    bool append_value(const json& value);
    // Refuses the document (for a fault that is not about size).
    void refuse() { failed_ = true; }

    bool failed() const { return failed_; }
    std::size_t size() const { return size_; }
    void reserve(std::size_t bytes) {
        if (!measure_only_) text_.reserve(bytes);
    }
    std::string take() { return std::move(text_); }

private:
    std::size_t limit_;
    bool measure_only_;
    bool failed_ = false;
    std::size_t size_ = 0;
    std::string text_;
};

// Encodes a document through `emit(BoundedJsonSink&)`: measured first, then written. Absent when it
// would pass `limit` bytes or could not be encoded.
template <class Emit>
std::optional<std::string> encode_bounded_json(std::size_t limit, Emit&& emit) {
    BoundedJsonSink measure(limit, true);
    emit(measure);
    if (measure.failed()) return std::nullopt;
    BoundedJsonSink sink(limit, false);
    sink.reserve(measure.size());
    emit(sink);
    if (sink.failed()) return std::nullopt;
    return sink.take();
}

// The compact text of `value`, or absent past `limit` bytes.
std::optional<std::string> encode_json_within(const json& value, std::size_t limit);

}  // namespace mivora
