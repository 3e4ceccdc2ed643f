#pragma once
// What `mivora cli` says to people: its help and the message beside each error code, in English
// and in Chinese. Codes stay the same in every language; scripts branch on "error.code".
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mivora {

struct RuntimeCliTexts {
    std::string description;
    std::string usage;
    std::string options;
    std::string retention;
    std::map<std::string, std::string, std::less<>> errors;  // by code, and "unknown"
};

// The Chinese texts when `language` starts with "zh", the English ones otherwise.
const RuntimeCliTexts& runtime_cli_texts(std::string_view language);

// The language of the messages: the "--lang" value, else MIVORA_CLI_LANGUAGE, else LANG, else
// "en-US" (an empty variable counts as unset).
std::string runtime_cli_language(const std::optional<std::string>& lang_option,
                                 const std::optional<std::string>& cli_language_variable,
                                 const std::optional<std::string>& lang_variable);

// The message for `code`: its own, else the "unknown" one.
std::string runtime_cli_error_message(const RuntimeCliTexts& texts, std::string_view code);

// The help text: version, description, usage lines, global options and the retention note,
// ending with a line feed.
std::string runtime_cli_help(const RuntimeCliTexts& texts);

}  // namespace mivora
