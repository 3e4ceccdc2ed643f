/*
 * Turns the words after "cli" into RuntimeCliArguments in one left-to-right pass, then maps the
 * positional words and options to one command. Flags stand alone, each value option takes the next
 * argument, and any argument not starting with a dash is a positional word. The parse checks only
 * value syntax and the language tag. Selection then checks which options go with which words and
 * the read ranges. Every refusal from either step is invalid_arguments.
 */
#include "features/runtime_link/runtime_cli_args.hpp"

#include <algorithm>
#include <charconv>

namespace mivora {

namespace {

std::unexpected<std::string> invalid() { return fail(std::string(kInvalidArguments)); }

// Only digits are allowed, so a sign, a space or empty text is refused before from_chars;
// from_chars still refuses anything above 2^64-1 as out of range.
std::optional<std::uint64_t> parse_unsigned(const std::string& text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Both the count and the order of the words must match, so "terminal list extra" matches no
// command.
bool words_are(const std::vector<std::string>& words, std::initializer_list<std::string_view> expected) {
    return std::equal(words.begin(), words.end(), expected.begin(), expected.end());
}

// An absent option becomes JSON null, so the member is still sent.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

// Works on the raw arguments, so it answers even when parsing failed.
bool runtime_cli_wants_json(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--json") != args.end();
}

Result<RuntimeCliArguments> parse_runtime_cli_arguments(const std::vector<std::string>& args) {
    RuntimeCliArguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--json") {
            parsed.json = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        std::optional<std::string>* text = nullptr;
        std::optional<std::uint64_t>* number = nullptr;
        // Each value option points at the member it fills; a repeated option overwrites the
        // earlier value.
        if (arg == "--runtime-file") text = &parsed.runtime_file;
        else if (arg == "--lang") text = &parsed.language;
        else if (arg == "--project") text = &parsed.project;
        else if (arg == "--terminal") text = &parsed.terminal;
        else if (arg == "--cursor") text = &parsed.cursor;
        else if (arg == "--tail") number = &parsed.tail;
        else if (arg == "--limit") number = &parsed.limit;
        else if (arg.starts_with("-")) return invalid();
        else {
            // Order among positionals is kept; only selection decides whether they name a command.
            parsed.positionals.push_back(arg);
            continue;
        }
        // A missing value, or one starting with "--", is refused; a single leading dash is
        // allowed, e.g. "--project -x" keeps "-x".
        if (i + 1 >= args.size() || args[i + 1].starts_with("--")) return invalid();
        const std::string& value = args[++i];
        if (number) {
            auto parsed_number = parse_unsigned(value);
            // A number option with a non-numeric value is refused here, before any range check.
            if (!parsed_number) return invalid();
            *number = *parsed_number;
            continue;
        }
        // --lang takes only the two exact tags; other text options accept any value, including an
        // empty one.
        if (text == &parsed.language && value != "zh-CN" && value != "en-US") return invalid();
        *text = value;
    }
    return parsed;
}

Result<RuntimeCliCommand> select_runtime_cli_command(const RuntimeCliArguments& a) {
    const auto& words = a.positionals;
    // No words, the word "help", or -h/--help anywhere selects help, whatever else is on the line.
    if (a.help || words.empty() || words_are(words, {"help"})) return RuntimeCliCommand{};

    const bool project = a.project.has_value();
    // Each optional counts as soon as it is given, even with value 0 or an empty text.
    const bool read_options = a.terminal || a.cursor || a.tail || a.limit;
    if (words_are(words, {"path"}) || words_are(words, {"install"})) {
        if (project || read_options) return invalid();
        return RuntimeCliCommand{words[0] == "path" ? RuntimeCliCommandKind::Path : RuntimeCliCommandKind::Install};
    }
    if (words_are(words, {"status"}) || words_are(words, {"project", "list"})) {
        if (project || read_options) return invalid();
        return RuntimeCliCommand{RuntimeCliCommandKind::Call, words[0] == "status" ? "status" : "project.list"};
    }
    if (words_are(words, {"terminal", "list"})) {
        if (read_options) return invalid();
        return RuntimeCliCommand{RuntimeCliCommandKind::Call, "terminal.list", json{{"project", optional_text(a.project)}}};
    }
    if (words_are(words, {"terminal", "read"})) {
        // --terminal must be given and nonempty, and --cursor excludes --tail; --cursor alone
        // still sends the default tail of 200.
        if (project || !a.terminal || a.terminal->empty() || (a.cursor && a.tail)) return invalid();
        const std::uint64_t tail = a.tail.value_or(kDefaultReadTail);
        const std::uint64_t limit = a.limit.value_or(kDefaultReadLimit);
        // Ranges apply to defaults and given values alike; e.g. --tail 0 or --limit 3 is refused.
        if (tail < 1 || tail > 10000 || limit < 4 || limit > 65536) return invalid();
        // Members in ascending order of name, as every request body sends them.
        json params = json::object();
        params["cursor"] = optional_text(a.cursor);
        params["limit"] = limit;
        params["tail"] = tail;
        params["terminal"] = *a.terminal;
        return RuntimeCliCommand{RuntimeCliCommandKind::Call, "terminal.read", std::move(params), true};
    }
    return invalid();
}

}  // namespace mivora
