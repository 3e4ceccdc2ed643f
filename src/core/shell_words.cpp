/*
 * Quotes text as one POSIX shell word, either in double quotes with backslash escapes or in single
 * quotes with each quote closed and reopened. For example it's becomes 'it'\''s'.
 */
#include "core/shell_words.hpp"

namespace mivora {

std::string posix_double_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string posix_single_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

}  // namespace mivora
