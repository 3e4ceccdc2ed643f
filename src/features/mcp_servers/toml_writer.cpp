/*
 * Writes a toml++ table as TOML text with each table's keys in sorted order, so the same table
 * always gives the same text. write_toml_document starts at the root without a header.
 * append_table_body writes a table's plain members as "key = value" lines. append_sections then
 * writes each sub-table as a "[path]" section and each array of tables as one "[[path]]" section
 * per element, recursing. Values pass through append_value, which writes other tables inline,
 * spreads longer arrays over lines and escapes strings with append_basic_string.
 */
#include "features/mcp_servers/toml_writer.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace mivora {

namespace {

void append_basic_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
            else
                out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

std::string format_float(double value) {
    // NaN and infinity use TOML's spellings with the sign kept, so negative infinity writes
    // "-inf".
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string text = fmt::format("{}", value);
    // A whole number has no point in fmt's output: 3.0 prints "3" and becomes "3.0" so it reads
    // back as a float, while "2.5" and "1e+20" are left as they are.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    // fmt writes "1e+20"; TOML wants digits on both sides of a fraction only, which this is.
    return text;
}

std::string format_date(const toml::date& d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year), static_cast<int>(d.month),
                       static_cast<int>(d.day));
}

std::string format_time(const toml::time& t) {
    std::string text = fmt::format("{:02}:{:02}:{:02}", static_cast<int>(t.hour), static_cast<int>(t.minute),
                                   static_cast<int>(t.second));
    if (t.nanosecond != 0) {
        // Nanoseconds are padded to nine digits and then lose their trailing zeros: 500000000
        // gives "12:00:00.5" and 1500 gives ".0000015".
        std::string fraction = fmt::format("{:09}", t.nanosecond);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text;
}

std::string format_date_time(const toml::date_time& dt) {
    std::string text = format_date(dt.date) + "T" + format_time(dt.time);
    if (dt.offset) {
        // The offset is in minutes: 0 writes "Z", -330 writes "-05:30" and 60 writes "+01:00".
        const int minutes = dt.offset->minutes;
        if (minutes == 0) {
            text += "Z";
        } else {
            const int magnitude = std::abs(minutes);
            text += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
        }
    }
    return text;
}

bool is_array_of_tables(const toml::node& node) {
    const auto* array = node.as_array();
    // An empty array is not an array of tables, so it is written inline as "[]" instead of
    // vanishing as zero sections.
    if (!array || array->empty()) return false;
    return std::all_of(array->begin(), array->end(), [](const toml::node& n) { return n.is_table(); });
}

// A table is written as a section (not as a plain value) unless it stands inside a mixed array.
bool is_section(const toml::node& node) { return node.is_table() || is_array_of_tables(node); }

std::vector<std::pair<std::string, const toml::node*>> sorted_members(const toml::table& table) {
    std::vector<std::pair<std::string, const toml::node*>> members;
    // Keys are compared byte-wise; the pointers refer into `table` and are used only while it is
    // being written.
    for (const auto& [key, value] : table) members.emplace_back(std::string(key.str()), &value);
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return members;
}

void append_value(std::string& out, const toml::node& node, int indent);

void append_inline_table(std::string& out, const toml::table& table) {
    const auto members = sorted_members(table);
    if (members.empty()) {
        out += "{}";
        return;
    }
    out += "{ ";
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first) out += ", ";
        first = false;
        out += toml_key(key);
        out += " = ";
        // Values inside an inline table start at indent 0, so a long array there is laid out from
        // the left margin.
        append_value(out, *value, 0);
    }
    out += " }";
}

void append_array(std::string& out, const toml::array& array, int indent) {
    // Zero or one element stays on one line, as [] or ["x"]; longer arrays put each element on its
    // own line, four spaces deeper and followed by a comma, with the closing bracket at the
    // current level.
    if (array.size() <= 1) {
        out.push_back('[');
        if (!array.empty()) append_value(out, array[0], indent);
        out.push_back(']');
        return;
    }
    const std::string inner(static_cast<std::size_t>(indent + 4), ' ');
    out += "[\n";
    for (const auto& element : array) {
        out += inner;
        append_value(out, element, indent + 4);
        out += ",\n";
    }
    out.append(static_cast<std::size_t>(indent), ' ');
    out.push_back(']');
}

void append_value(std::string& out, const toml::node& node, int indent) {
    node.visit([&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // A table reaches this branch only inside an array that is not all tables or inside an
        // inline table; other tables are written as sections by append_sections.
        if constexpr (std::is_same_v<T, toml::table>) {
            append_inline_table(out, value);
        } else if constexpr (std::is_same_v<T, toml::array>) {
            append_array(out, value, indent);
        } else if constexpr (std::is_same_v<T, toml::value<std::string>>) {
            append_basic_string(out, value.get());
        } else if constexpr (std::is_same_v<T, toml::value<std::int64_t>>) {
            out += fmt::format("{}", value.get());
        } else if constexpr (std::is_same_v<T, toml::value<double>>) {
            out += format_float(value.get());
        } else if constexpr (std::is_same_v<T, toml::value<bool>>) {
            out += value.get() ? "true" : "false";
        } else if constexpr (std::is_same_v<T, toml::value<toml::date>>) {
            out += format_date(value.get());
        } else if constexpr (std::is_same_v<T, toml::value<toml::time>>) {
            out += format_time(value.get());
        } else if constexpr (std::is_same_v<T, toml::value<toml::date_time>>) {
            out += format_date_time(value.get());
        }
    });
}

void append_section_break(std::string& out) {
    // Puts a blank line before every header except one at the very start of the output.
    if (!out.empty()) out.push_back('\n');
}

void append_table_body(std::string& out, const toml::table& table, const std::string& path, bool header,
                       bool array_element);

void append_sections(std::string& out, const toml::table& table, const std::string& path) {
    for (const auto& [key, value] : sorted_members(table)) {
        if (!is_section(*value)) continue;
        // Each key is quoted by toml_key on its own before the join, so a key "a.b" under "x"
        // gives the path x."a.b" and stays one key.
        const std::string child = path.empty() ? toml_key(key) : path + "." + toml_key(key);
        if (const auto* sub = value->as_table()) {
            append_table_body(out, *sub, child, true, false);
        } else {
            // is_section has already established that the array holds only tables, so each
            // element's as_table is non-null.
            for (const auto& element : *value->as_array())
                append_table_body(out, *element.as_table(), child, true, true);
        }
    }
}

void append_table_body(std::string& out, const toml::table& table, const std::string& path, bool header,
                       bool array_element) {
    const auto members = sorted_members(table);
    const bool has_plain = std::any_of(members.begin(), members.end(),
                                       [](const auto& m) { return !is_section(*m.second); });
    // A table holding only sub-tables gets no header, since its children's dotted headers create
    // it: {a = {b = {x = 1}}} writes just "[a.b]" and "x = 1". An empty table still gets one so it
    // is not lost. An array element always gets one, because each "[[path]]" starts a new element.
    if (header && (has_plain || members.empty() || array_element)) {
        append_section_break(out);
        out += array_element ? "[[" + path + "]]\n" : "[" + path + "]\n";
    }
    // Plain members come before any sub-section, because after a header every "key = value" line
    // belongs to that header's table.
    for (const auto& [key, value] : members) {
        if (is_section(*value)) continue;
        out += toml_key(key);
        out += " = ";
        append_value(out, *value, 0);
        out.push_back('\n');
    }
    append_sections(out, table, path);
}

}  // namespace

std::string toml_key(std::string_view key) {
    // Only A–Z, a–z, 0–9, "_" and "-" may stand bare; anything else is quoted, so "a.b" becomes
    // "\"a.b\"", and an empty key is quoted as well.
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (bare) return std::string(key);
    std::string out;
    append_basic_string(out, key);
    return out;
}

std::string write_toml_document(const toml::table& document) {
    std::string out;
    // The root has an empty path and no header.
    append_table_body(out, document, "", false, false);
    return out;
}

}  // namespace mivora
