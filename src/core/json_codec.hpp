/*
 * Converts between JSON values and C++ types through JsonCodec specialisations picked by type,
 * each reporting a mismatch as a Result text instead of throwing. Optionals, vectors and maps hand
 * every element to the codec of the element type, stop at the first failure and pass its text up
 * unchanged. Record types are read and written by folding over the tuple their JsonRecord
 * declares. Reading a record consults the duplicate-key marker that the tracking parser leaves in
 * objects. `read_json_as` and `write_json_of` are the entry points.
 */
#pragma once
// Typed reading and writing of JSON values with descriptive mismatch texts.
//
// `JsonCodec<T>` has `static Result<T> read(const json&)` and `static json write(const T&)`.
// Built in: bool, integers (range-checked), double, std::string, std::optional, std::vector,
// std::map<std::string, T>, json itself. A record type opts in by defining
//
//     template <> struct mivora::JsonRecord<MyRecord> {
//         static constexpr std::string_view name = "MyRecord";
//         static constexpr auto fields = std::make_tuple(
//             mivora::field("someKey", &MyRecord::some_key),
//             mivora::field("other", &MyRecord::other, mivora::kDefaulted));
//     };
//
// Records are read from an object by their keys (unknown members passed over, a missing required
// member gives "missing field `k`", a repeated one "duplicate field `k`") or from an array that lists
// the fields in declared order; std::optional members and members marked kDefaulted may be missing.
// They are written as an object with every field, in the order of `fields` (an empty optional as
// null). A std::map is written with its members in ascending order of name; a json value as held.
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/result.hpp"

namespace mivora {

// The second parameter is the slot that the integer specialisation fills with its `enable_if`
// condition.
template <class T, class = void>
struct JsonCodec;

template <class T>
struct JsonRecord;  // specialised per record type

// The result reads like: invalid type: string "x", expected a boolean.
inline std::unexpected<std::string> type_mismatch(const json& found, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected));
}

template <>
struct JsonCodec<bool> {
    static Result<bool> read(const json& v) {
        if (!v.is_boolean()) return type_mismatch(v, "a boolean");
        return v.get<bool>();
    }
    static json write(bool v) { return v; }
};

template <class T>
constexpr std::string_view integer_type_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else return "integer";
}

// Unsigned JSON numbers are checked against T's maximum, and signed ones against both bounds. For
// u8, 300 fails with "invalid value: integer `300`, expected u8". For u32, -1 fails the `s >= 0`
// test. A floating value such as 2.0 matches neither branch and is a type mismatch.
template <class T>
struct JsonCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static Result<T> read(const json& v) {
        constexpr auto name = integer_type_name<T>();
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return fail(fmt::format("invalid value: integer `{}`, expected {}", u, name));
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto s = v.get<std::int64_t>();
            bool fits;
            if constexpr (std::is_unsigned_v<T>)
                fits = s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<T>::max();
            else
                fits = s >= std::numeric_limits<T>::min() && s <= std::numeric_limits<T>::max();
            if (!fits) return fail(fmt::format("invalid value: integer `{}`, expected {}", s, name));
            return static_cast<T>(s);
        }
        return type_mismatch(v, name);
    }
    static json write(T v) { return v; }
};

template <>
struct JsonCodec<double> {
    // Integer JSON numbers are accepted too and converted to double.
    static Result<double> read(const json& v) {
        if (!v.is_number()) return type_mismatch(v, "f64");
        return v.get<double>();
    }
    static json write(double v) { return v; }
};

template <>
struct JsonCodec<std::string> {
    static Result<std::string> read(const json& v) {
        if (!v.is_string()) return type_mismatch(v, "a string");
        return v.get<std::string>();
    }
    static json write(const std::string& v) { return v; }
};

template <>
struct JsonCodec<json> {
    // Hands on a copy without markers, so a value that is passed along never carries the hidden
    // member.
    static Result<json> read(const json& v) {
        json copy = v;
        strip_duplicate_markers(copy);
        return copy;
    }
    static json write(const json& v) { return v; }
};

template <class T>
struct JsonCodec<std::optional<T>> {
    // Null reads as an empty optional, and `write` turns an empty optional back into null. Any
    // other value must satisfy the inner codec.
    static Result<std::optional<T>> read(const json& v) {
        if (v.is_null()) return std::optional<T>{};
        auto inner = JsonCodec<T>::read(v);
        if (!inner) return fail(inner.error());
        return std::optional<T>(std::move(*inner));
    }
    static json write(const std::optional<T>& v) { return v ? JsonCodec<T>::write(*v) : json(nullptr); }
};

template <class T>
struct JsonCodec<std::vector<T>> {
    static Result<std::vector<T>> read(const json& v) {
        if (!v.is_array()) return type_mismatch(v, "a sequence");
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& element : v) {
            auto item = JsonCodec<T>::read(element);
            if (!item) return fail(item.error());
            out.push_back(std::move(*item));
        }
        return out;
    }
    static json write(const std::vector<T>& v) {
        json out = json::array();
        for (const auto& item : v) out.push_back(JsonCodec<T>::write(item));
        return out;
    }
};

template <class T>
struct JsonCodec<std::map<std::string, T>> {
    // The marker member is skipped, so a repeated key is not reported here and its kept value is
    // read like any other.
    static Result<std::map<std::string, T>> read(const json& v) {
        if (!v.is_object()) return type_mismatch(v, "a map");
        std::map<std::string, T> out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == kDuplicateKeysMember) continue;
            auto item = JsonCodec<T>::read(it.value());
            if (!item) return fail(item.error());
            out.emplace(it.key(), std::move(*item));
        }
        return out;
    }
    // A `std::map` iterates in ascending key order, so the object's members come out sorted by
    // name.
    static json write(const std::map<std::string, T>& v) {
        json out = json::object();
        for (const auto& [k, item] : v) out[k] = JsonCodec<T>::write(item);
        return out;
    }
};

// ---- records -------------------------------------------------------------------------------------

inline constexpr struct DefaultedTag {} kDefaulted{};

// With `defaulted`, a missing member is accepted and keeps the value from the record's value
// initialisation.
template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    bool defaulted;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
    return {key, member, false};
}
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, DefaultedTag) {
    return {key, member, true};
}

// Lets `read_member` accept a missing member whose type is an optional.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Any type whose JsonRecord specialisation has both `fields` and `name` gets the record codec
// below.
template <class T>
concept JsonRecordType = requires { JsonRecord<T>::fields; JsonRecord<T>::name; };

template <JsonRecordType R>
struct JsonCodec<R> {
    // `out` starts value-initialised, so optional and defaulted members that are missing keep that
    // value. The `&&` fold goes through the fields in declared order and stops at the first
    // failure, leaving its text in `error`. The array form needs exactly one element per field:
    // two fields given [1] fail with "invalid length 1, expected struct MyRecord with 2 elements".
    // The left-to-right fold keeps `index++` in step with the fields.
    static Result<R> read(const json& v) {
        R out{};
        std::string error;
        constexpr auto& fields = JsonRecord<R>::fields;
        constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
        if (v.is_object()) {
            std::apply([&](const auto&... f) { (read_member(v, f, out, error) && ...); }, fields);
        } else if (v.is_array()) {
            if (v.size() != count)
                return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                                        JsonRecord<R>::name, count));
            std::size_t index = 0;
            std::apply([&](const auto&... f) { (read_element(v[index++], f, out, error) && ...); }, fields);
        } else {
            return type_mismatch(v, fmt::format("struct {}", JsonRecord<R>::name));
        }
        if (!error.empty()) return fail(std::move(error));
        return out;
    }

    // Every field is written, an empty optional included as null. The order is that of the
    // `fields` tuple.
    static json write(const R& r) {
        json out = json::object();
        std::apply([&](const auto&... f) { ((out[std::string(f.key)] = JsonCodec<member_t<decltype(f)>>::write(r.*(f.member))), ...); },
                   JsonRecord<R>::fields);
        return out;
    }

private:
    // The type of the member that the field's pointer designates, with const and reference
    // removed.
    template <class F>
    using member_t = std::remove_cvref_t<decltype(std::declval<R&>().*(std::declval<F>().member))>;

    // The duplicate check comes before the lookup, so a repeated key fails even when its kept
    // value is valid. A member that is present but null is handed to the member's codec, which
    // rejects it unless the member is optional.
    template <class F>
    static bool read_member(const json& object, const F& f, R& out, std::string& error) {
        using M = member_t<F>;
        if (has_duplicate_key(object, f.key)) {
            error = fmt::format("duplicate field `{}`", f.key);
            return false;
        }
        auto it = object.find(f.key);
        if (it == object.end()) {
            if (is_optional<M>::value || f.defaulted) return true;
            error = fmt::format("missing field `{}`", f.key);
            return false;
        }
        auto value = JsonCodec<M>::read(*it);
        if (!value) {
            error = std::move(value.error());
            return false;
        }
        out.*(f.member) = std::move(*value);
        return true;
    }

    // Positions stand in for keys, so there is no duplicate or missing check, but every element
    // must decode.
    template <class F>
    static bool read_element(const json& element, const F& f, R& out, std::string& error) {
        auto value = JsonCodec<member_t<F>>::read(element);
        if (!value) {
            error = std::move(value.error());
            return false;
        }
        out.*(f.member) = std::move(*value);
        return true;
    }
};

template <class T>
Result<T> read_json_as(const json& v) {
    return JsonCodec<T>::read(v);
}

template <class T>
json write_json_of(const T& v) {
    return JsonCodec<T>::write(v);
}

}  // namespace mivora
