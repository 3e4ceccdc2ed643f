#pragma once
// JSON helpers shared by the bridge, the dispatcher and the record readers.
//
// `json` objects keep their members in the order they were inserted or read: a record written
// through its JsonRecord lists its members in the declared order, an object built member by member
// goes out in that order, and parsed text keeps the sender's order. Two objects compare equal only
// with the same members in the same order. Where a form wants its members sorted by name, the
// writer says so with `sorted_json`.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

using json = nlohmann::ordered_json;

// A hidden member that the tracking parser adds to an object whose text repeated a key: a JSON
// array of the repeated keys. The value kept under a repeated key is the last one, at the place where
// the key first appeared; the marker stands where the first repetition was read. Record readers
// turn a repeated key they know into "duplicate field `key`"; `strip_duplicate_markers` removes the
// member where a value is passed on unchanged.
extern const std::string kDuplicateKeysMember;

// Parses one JSON document (white space around it allowed, nothing after it) and records repeated
// keys as described above. `depth_limit` bounds nesting. Errors are the parser's description.
Result<json> parse_json_tracking_duplicates(std::string_view text, std::size_t depth_limit = 512);

// True when `value` (an object) repeated `key` in its text.
bool has_duplicate_key(const json& object, std::string_view key);

// Removes every duplicate-key marker in `value`, recursively.
void strip_duplicate_markers(json& value);

// A short description of a value's kind, for type-mismatch texts: null, boolean `true`,
// integer `5`, floating point `2.5`, string "x", sequence, map.
std::string describe_json_value(const json& value);

// `value` with the members of every object, at every depth, in ascending byte order of their names.
json sorted_json(json value);

// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown.
std::string to_json_text(const json& value);

// Appends `text` as a JSON string, quotes included: the very bytes to_json_text gives for it.
// Plain text is copied in runs; only quotes, backslashes and control characters are escaped.
void append_json_string(std::string& out, std::string_view text);

}  // namespace mivora
