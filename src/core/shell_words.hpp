#pragma once
// Words of a command line that a POSIX shell (sh -c) reads back unchanged.
#include <string>
#include <string_view>

namespace mivora {

// `text` in double quotes with '\', '"', '$' and '`' preceded by a backslash: inside double quotes
// these are the only characters sh treats specially, so the word is the text exactly, blanks, quotes
// and line breaks included.
std::string posix_double_quoted(std::string_view text);

// `text` in single quotes, each ' written as '\'' (close, an escaped quote, reopen): sh reads the
// word as the text exactly, whatever it holds.
std::string posix_single_quoted(std::string_view text);

}  // namespace mivora
