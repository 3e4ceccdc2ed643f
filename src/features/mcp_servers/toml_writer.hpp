#pragma once
// Our writer of TOML documents, for Codex's "config.toml" after an MCP edit. toml++ reads the file;
// this writes the whole document anew in one pretty form:
//
// - the keys of every table in byte order, plain values before sub-tables;
// - every sub-table as its own section under its dotted header ([a.b], keys quoted where they are
//   not bare: [mcp_servers."a.b"]); a table that holds only sub-tables gets no header of its own,
//   but an empty table keeps its header, so that it does not vanish;
// - an array whose elements are all tables as [[header]] sections, one per element;
// - other arrays of two or more elements one element per line, indented by four spaces, with a
//   trailing comma; arrays of zero or one element on one line; tables inside such arrays inline;
// - every value with its type: integers stay integers, floats keep a fraction or exponent (and
//   inf/nan), dates, times and date-times with their offsets and fractions of a second.
//
// Comments and the former layout are not kept; every key and value is. The output reads back with
// toml++ into an equal table.
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace mivora {

std::string write_toml_document(const toml::table& document);

// A key as it stands in TOML: bare when it is made of A-Z, a-z, 0-9, "_" and "-" only, else a basic
// string with escapes.
std::string toml_key(std::string_view key);

}  // namespace mivora
