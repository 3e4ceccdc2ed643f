/*
 * Parses JSON with a SAX handler that builds the tree itself, so that a repeated key can be
 * recorded under a hidden marker member. It also provides helpers that read, strip, sort, describe
 * and write those values. TrackingSax keeps a stack of pointers to the open containers, and each
 * new value goes into the innermost one: under the key last passed to `key` when that container is
 * an object, appended when it is an array. `parse_json_tracking_duplicates` drives the handler and
 * turns a false return or a thrown exception into a failure text. `append_json_string` escapes
 * strings itself and falls back to the library's dump for text that is not UTF-8.
 */
#include "core/json.hpp"

#include "core/utf8_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace mivora {

// The explicit length keeps the leading NUL byte. A constructor taking only a C string would stop
// at that byte and give an empty name.
const std::string kDuplicateKeysMember = std::string("\0duplicate-keys", 15);

namespace {

// Builds the document itself so that a repeated key can be noticed before it overwrites.
class TrackingSax {
public:
    // `depth_limit_` counts the containers open at once. With 512, a 512th nested container is
    // accepted and a 513th is refused.
    explicit TrackingSax(std::size_t depth_limit) : depth_limit_(depth_limit) {}

    json result;
    std::string error;

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
    bool string(std::string& v) { return put(json(std::move(v))); }
    bool binary(json::binary_t&) { return put(json(nullptr)); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Every repetition appends the key to the marker array, which is created on the first
    // repetition. So {"a":1,"a":2,"a":3} gets the marker ["a","a"], and `put` then overwrites "a"
    // in place.
    bool key(std::string& k) {
        json& object = *stack_.back();
        if (object.contains(k)) {
            json& marker = object[kDuplicateKeysMember];
            if (!marker.is_array()) marker = json::array();
            marker.push_back(k);
        }
        pending_key_ = std::move(k);
        return true;
    }

    // Returning false ends the parse, so `sax_parse` returns false and the stored text becomes the
    // failure.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        // nlohmann prefixes "[json.exception.parse_error.101] parse error at ..."; keep the part a
        // user can read.
        if (auto pos = error.find("] "); pos != std::string::npos) error = error.substr(pos + 2);
        return false;
    }

private:
    // A scalar with no open container is the whole document. Inside an object, assigning through
    // `operator[]` replaces an earlier value of the same key at its first position.
    bool put(json value) {
        if (stack_.empty()) {
            result = std::move(value);
            return true;
        }
        json& parent = *stack_.back();
        if (parent.is_object())
            parent[pending_key_] = std::move(value);
        else
            parent.push_back(std::move(value));
        return true;
    }

    // A stacked pointer is used only while its container is the innermost one or an ancestor of
    // it. Nothing is added to an ancestor until its open child is closed, so later insertions
    // never move an element that is still on the stack.
    bool open(json container) {
        if (stack_.size() >= depth_limit_) {
            error = fmt::format("nesting deeper than {} levels", depth_limit_);
            return false;
        }
        json* slot;
        if (stack_.empty()) {
            result = std::move(container);
            slot = &result;
        } else {
            json& parent = *stack_.back();
            if (parent.is_object()) {
                parent[pending_key_] = std::move(container);
                slot = &parent[pending_key_];
            } else {
                parent.push_back(std::move(container));
                slot = &parent.back();
            }
        }
        stack_.push_back(slot);
        return true;
    }

    // The finished container stays where `open` put it. Only its pointer is dropped.
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::size_t depth_limit_;
    std::vector<json*> stack_;
    std::string pending_key_;
};

}  // namespace

// Strict mode rejects anything after the document. The final false leaves comments as errors.
// Exceptions that the library throws are returned as their text.
Result<json> parse_json_tracking_duplicates(std::string_view text, std::size_t depth_limit) {
    TrackingSax sax(depth_limit);
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, false);
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
    if (!ok) return fail(sax.error.empty() ? std::string("invalid JSON") : sax.error);
    return std::move(sax.result);
}

// Looks only at the marker of this object, not at markers in nested objects. A non-object or an
// object without a marker gives false.
bool has_duplicate_key(const json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(kDuplicateKeysMember);
    if (it == object.end() || !it->is_array()) return false;
    for (const auto& k : *it)
        if (k.is_string() && k.get_ref<const std::string&>() == key) return true;
    return false;
}

void strip_duplicate_markers(json& value) {
    if (value.is_object()) {
        value.erase(kDuplicateKeysMember);
        for (auto& [_, member] : value.items()) strip_duplicate_markers(member);
    } else if (value.is_array()) {
        for (auto& element : value) strip_duplicate_markers(element);
    }
}

// Arrays keep their element order but have their elements sorted recursively. For example,
// {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. `std::string` comparison orders the
// names byte by byte.
json sorted_json(json value) {
    if (value.is_array()) {
        for (auto& element : value) element = sorted_json(std::move(element));
        return value;
    }
    if (!value.is_object()) return value;
    std::vector<std::pair<std::string, json>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), sorted_json(std::move(it.value())));
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json out = json::object();
    // The names are already unique: append without looking each one up.
    auto& object = out.get_ref<json::object_t&>();
    object.reserve(members.size());
    for (auto& [name, member] : members) object.emplace_back(std::move(name), std::move(member));
    return out;
}

// Strings go through dump, so quotes and escapes show, as in string "x". Any other type, such as
// binary, falls to "value".
std::string describe_json_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case json::value_t::string: return fmt::format("string {}", value.dump());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string to_json_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Bytes that go into a JSON string of valid UTF-8 as they are: everything but the quote, the
// backslash and the control characters below 0x20 (JSON does not escape DEL).
constexpr std::array<bool, 256> kPlainJsonByte = [] {
    // Entries below 0x20 stay false from the zero initialisation. Bytes 0x80 to 0xFF are plain
    // because valid UTF-8 sequences pass through unchanged.
    std::array<bool, 256> plain{};
    for (int b = 0x20; b < 0x100; ++b) plain[b] = b != '"' && b != '\\';
    return plain;
}();

void append_escaped_byte(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out.append("\\\""); return;
        case '\\': out.append("\\\\"); return;
        case '\b': out.append("\\b"); return;
        case '\t': out.append("\\t"); return;
        case '\n': out.append("\\n"); return;
        case '\f': out.append("\\f"); return;
        case '\r': out.append("\\r"); return;
        default: break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(escaped, sizeof escaped);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    // Text that is not UTF-8 is left to the library, whose replacement characters it then gets.
    if (find_utf8_error(text)) {
        out.append(to_json_text(json(std::string(text))));
        return;
    }
    // The reserve assumes no escapes, and the string grows if any are needed. `run` marks the
    // start of the unescaped bytes not yet copied. For a"b, "a" is flushed, then \" is written,
    // then the final flush copies "b".
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* run = p;
    for (; p < end; ++p) {
        if (kPlainJsonByte[*p]) continue;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        append_escaped_byte(out, *p);
        run = p + 1;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out.push_back('"');
}

}  // namespace mivora
