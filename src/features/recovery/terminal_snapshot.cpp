/*
 * Reads and writes terminal snapshot records. Both record types are read by one generic reader,
 * read_strict_record, which is driven by a tuple of StrictField entries pairing each JSON key with
 * a member pointer. The same tuple serves the object form and the positional array form, where
 * tuple order is element order. decode_terminal_snapshot parses stored text with the
 * duplicate-tracking parser before handing the value to the codec. encode_terminal_snapshot
 * streams compact JSON into a bounded sink through emit_snapshot, while JsonCodec::write builds
 * the same members as a json value.
 */
#include "features/recovery/terminal_snapshot.hpp"

#include <fmt/format.h>

#include <array>
#include <tuple>

#include "features/recovery/bounded_json.hpp"

namespace mivora {

namespace {

// Nesting limit handed to the parser by decode_terminal_snapshot; text nested deeper fails at
// parsing, before any field is looked at.
inline constexpr std::size_t kSnapshotParseDepth = 128;

// One member of a strict record: its key, where it goes, and whether it may be missing.
template <class R, class M>
struct StrictField {
    // Matched exactly against object keys; it also appears in backticks in error messages.
    std::string_view key;
    // Receives the decoded value; its type M selects JsonCodec<M> and, through may_be_missing,
    // whether the key may be absent.
    M R::*member;
};

// When this holds for a member's type (here scrollback and selection), the key may be left out of
// the object form and the member keeps its default from `R out{}`.
template <class M>
constexpr bool may_be_missing = is_optional<M>::value;

// Joins the keys in tuple order, each in backticks, separated by comma and space; for the
// selection fields this gives `startColumn`, `startRow`, `endColumn`, `endRow`.
template <class R, class... M>
std::string expected_keys_text(const std::tuple<StrictField<R, M>...>& fields) {
    std::string text;
    std::apply(
        [&](const auto&... f) {
            ((text += (text.empty() ? "" : ", "), text += fmt::format("`{}`", f.key)), ...);
        },
        fields);
    return text;
}

// Reads a record whose object form admits exactly `fields` and whose array form lists them all.
template <class R, class... M>
Result<R> read_strict_record(const json& v, std::string_view name, const std::tuple<StrictField<R, M>...>& fields) {
    // The array form must have exactly this many elements: 7 for a snapshot, 4 for a selection.
    constexpr std::size_t count = sizeof...(M);
    // Value-initialised, so optional members left out of the object stay empty and the others keep
    // their defaults until assigned.
    R out{};
    // Holds the first failure only, because each fold below stops at the first member that returns
    // false.
    std::string error;
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            // The member named kDuplicateKeysMember is not one of the record's fields and must not
            // be reported as unknown.
            if (it.key() == kDuplicateKeysMember) continue;
            bool known = false;
            std::apply([&](const auto&... f) { ((known = known || f.key == it.key()), ...); }, fields);
            // Any unknown key refuses the whole record before a single member is decoded.
            if (!known)
                return fail(fmt::format("unknown field `{}`, expected one of {}", it.key(), expected_keys_text(fields)));
        }
        auto read_member = [&](const auto& f) {
            using Member = std::remove_cvref_t<decltype(out.*(f.member))>;
            // Checked before find, so a repeated key refuses the record even when its value would
            // decode.
            if (has_duplicate_key(v, f.key)) {
                error = fmt::format("duplicate field `{}`", f.key);
                return false;
            }
            auto found = v.find(f.key);
            if (found == v.end()) {
                // An optional member that is absent is not an error; the fold continues with the
                // next field.
                if (may_be_missing<Member>) return true;
                error = fmt::format("missing field `{}`", f.key);
                return false;
            }
            // The member type's own codec decodes the value, and its error message is passed on
            // unchanged.
            auto value = JsonCodec<Member>::read(*found);
            if (!value) {
                error = std::move(value.error());
                return false;
            }
            out.*(f.member) = std::move(*value);
            return true;
        };
        // The && fold calls read_member in tuple order and stops at the first false, so no later
        // field is read after an error.
        std::apply([&](const auto&... f) { (read_member(f) && ...); }, fields);
    } else if (v.is_array()) {
        // The array form has no optional slots, so a snapshot array always needs all 7 positions;
        // an empty scrollback or selection must still take its place. A 6-element array, for
        // example, is refused here.
        if (v.size() != count)
            return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name, count));
        std::size_t index = 0;
        // index advances inside the lambda, and the fold runs left to right, so element i is
        // decoded into the i-th field.
        auto read_element = [&](const auto& f) {
            using Member = std::remove_cvref_t<decltype(out.*(f.member))>;
            auto value = JsonCodec<Member>::read(v[index++]);
            if (!value) {
                error = std::move(value.error());
                return false;
            }
            out.*(f.member) = std::move(*value);
            return true;
        };
        std::apply([&](const auto&... f) { (read_element(f) && ...); }, fields);
    } else {
        // Anything that is neither an object nor an array, such as a string or a number, is
        // refused as a type mismatch.
        return type_mismatch(v, fmt::format("struct {}", name));
    }
    // A non-empty error means one of the folds stopped early, and the partly filled `out` is
    // discarded.
    if (!error.empty()) return fail(std::move(error));
    return out;
}

// Tuple order is the array-form element order.
const auto kSelectionFields = std::make_tuple(StrictField<RunnerOutputSelection, std::uint32_t>{"startColumn", &RunnerOutputSelection::start_column},
                                              StrictField<RunnerOutputSelection, std::uint32_t>{"startRow", &RunnerOutputSelection::start_row},
                                              StrictField<RunnerOutputSelection, std::uint32_t>{"endColumn", &RunnerOutputSelection::end_column},
                                              StrictField<RunnerOutputSelection, std::uint32_t>{"endRow", &RunnerOutputSelection::end_row});

// Tuple order is the array-form element order and matches the key order written by emit_snapshot.
const auto kSnapshotFields = std::make_tuple(
    StrictField<RunnerOutputSnapshot, std::uint8_t>{"version", &RunnerOutputSnapshot::version},
    StrictField<RunnerOutputSnapshot, std::string>{"data", &RunnerOutputSnapshot::data},
    StrictField<RunnerOutputSnapshot, std::uint16_t>{"cols", &RunnerOutputSnapshot::cols},
    StrictField<RunnerOutputSnapshot, std::uint16_t>{"rows", &RunnerOutputSnapshot::rows},
    StrictField<RunnerOutputSnapshot, std::uint32_t>{"viewportY", &RunnerOutputSnapshot::viewport_y},
    StrictField<RunnerOutputSnapshot, std::optional<std::uint32_t>>{"scrollback", &RunnerOutputSnapshot::scrollback},
    StrictField<RunnerOutputSnapshot, std::optional<RunnerOutputSelection>>{"selection", &RunnerOutputSnapshot::selection});

// Each append takes part in an && chain, so writing stops at the first append that returns false;
// the chain's value itself is discarded. Only `data` goes through append_string; every other
// member is a number formatted directly, and the cast makes the one-byte version print as a
// number. The closing brace of the object is written in both selection arms, so with no selection
// the text ends with ,"selection":null}.
void emit_snapshot(BoundedJsonSink& sink, const RunnerOutputSnapshot& s) {
    sink.append(fmt::format("{{\"version\":{},\"data\":", static_cast<unsigned>(s.version))) && sink.append_string(s.data) &&
        sink.append(fmt::format(",\"cols\":{},\"rows\":{},\"viewportY\":{}", s.cols, s.rows, s.viewport_y)) &&
        (!s.scrollback || sink.append(fmt::format(",\"scrollback\":{}", *s.scrollback))) &&
        (s.selection ? sink.append(fmt::format(",\"selection\":{{\"startColumn\":{},\"startRow\":{},\"endColumn\":{},"
                                               "\"endRow\":{}}}}}",
                                               s.selection->start_column, s.selection->start_row,
                                               s.selection->end_column, s.selection->end_row))
                     : sink.append(",\"selection\":null}"));
}

}  // namespace

// Example: 4096 × 4096 = 16,777,216 cells is refused even though each dimension is in range, while
// 1024 × 1024 = 1,048,576 is accepted. A cols value of 1 is refused, while a rows value of 1 is
// accepted.
bool is_supported_terminal_snapshot(const RunnerOutputSnapshot& s) {
    if (s.version != 1) return false;
    if (s.cols < 2 || s.cols > 4096 || s.rows < 1 || s.rows > 4096) return false;
    // The product is computed in 64 bits before it is compared.
    if (static_cast<std::uint64_t>(s.cols) * static_cast<std::uint64_t>(s.rows) > kMaxSnapshotCells) return false;
    if (s.scrollback && *s.scrollback > kMaxSnapshotScrollback) return false;
    return true;
}

// Adds the RUNNER_OUTPUT_INVALID code that runner-output callers report.
Unit validate_terminal_snapshot(const RunnerOutputSnapshot& snapshot) {
    if (!is_supported_terminal_snapshot(snapshot))
        return fail("RUNNER_OUTPUT_INVALID:unsupported version or terminal dimensions");
    return {};
}

// `limit` is in bytes; the result is empty when emit_snapshot's output does not fit.
std::optional<std::string> encode_terminal_snapshot(const RunnerOutputSnapshot& snapshot, std::size_t limit) {
    return encode_bounded_json(limit, [&](BoundedJsonSink& sink) { emit_snapshot(sink, snapshot); });
}

// A parse failure, including one for excessive nesting, is returned as is; otherwise the strict
// record reader decides.
Result<RunnerOutputSnapshot> decode_terminal_snapshot(std::string_view text) {
    auto document = parse_json_tracking_duplicates(text, kSnapshotParseDepth);
    if (!document) return fail(std::move(document.error()));
    return JsonCodec<RunnerOutputSnapshot>::read(*document);
}

Result<RunnerOutputSelection> JsonCodec<RunnerOutputSelection>::read(const json& v) {
    return read_strict_record(v, "RunnerOutputSelection", kSelectionFields);
}

json JsonCodec<RunnerOutputSelection>::write(const RunnerOutputSelection& s) {
    return json{{"startColumn", s.start_column}, {"startRow", s.start_row}, {"endColumn", s.end_column},
                {"endRow", s.end_row}};
}

Result<RunnerOutputSnapshot> JsonCodec<RunnerOutputSnapshot>::read(const json& v) {
    return read_strict_record(v, "RunnerOutputSnapshot", kSnapshotFields);
}

// Mirrors emit_snapshot: scrollback is left out when empty, while selection is always present and
// is null when empty.
json JsonCodec<RunnerOutputSnapshot>::write(const RunnerOutputSnapshot& s) {
    json out = json::object();
    out["version"] = s.version;
    out["data"] = s.data;
    out["cols"] = s.cols;
    out["rows"] = s.rows;
    out["viewportY"] = s.viewport_y;
    if (s.scrollback) out["scrollback"] = *s.scrollback;
    out["selection"] = s.selection ? JsonCodec<RunnerOutputSelection>::write(*s.selection) : json(nullptr);
    return out;
}

}  // namespace mivora
