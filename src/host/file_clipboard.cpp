/*
 * Turns clipboard text in the text/uri-list or gnome-copied-files form into local file paths, and
 * keeps the process's own clipboard list for front ends that draw nothing. The list is a
 * function-local static guarded by its own mutex. It is seeded from MIVORA_CLIPBOARD_URI_LIST the
 * first time it is touched. The setter, the getter and FrontEnd's default read_clipboard_files all
 * reach it only through clipboard() under that mutex.
 */
#include "host/file_clipboard.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "host/front_end.hpp"

namespace mivora::host {
namespace {

std::mutex& clipboard_mutex() {
    static std::mutex m;
    return m;
}

std::vector<std::string>& clipboard() {
    // Runs once, on the first call to clipboard(), which always happens with the mutex held. The
    // seed is parsed as a plain uri-list; a seed that fails to parse gives an empty list rather
    // than an error.
    static std::vector<std::string> paths = [] {
        const char* seeded = std::getenv("MIVORA_CLIPBOARD_URI_LIST");
        if (!seeded) return std::vector<std::string>{};
        auto parsed = parse_clipboard_file_uris(seeded, false);
        return parsed ? *parsed : std::vector<std::string>{};
    }();
    return paths;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // A '%' needs two more characters. For "a%4", i = 1 and 1 + 2 >= 3, so the whole decode
        // fails.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "%2F", hi = 2 and lo = 15, giving 2 * 16 + 15 = 47, which is '/'.
        char c = static_cast<char>(hi * 16 + lo);
        // "%00" fails the whole decode, so a returned path never holds a NUL.
        if (c == '\0') return std::nullopt;
        out.push_back(c);
        i += 2;
    }
    return out;
}

// Only `s` is folded to lower case, so `prefix` must be given in lower case: "FILE:" and "File:"
// both match "file:".
bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != prefix[i]) return false;
    }
    return true;
}

}  // namespace

Result<std::vector<std::string>> parse_clipboard_file_uris(std::string_view text, bool gnome_copied_files) {
    std::vector<std::string> out;
    bool first = true;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // With no '\n' left this is the last line, and emptying `text` ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only the very first line is tested for "copy" or "cut", and only for gnome-copied-files.
        // Any line, even a comment, clears `first`.
        if (gnome_copied_files && first) {
            first = false;
            if (line == "copy" || line == "cut") continue;
        }
        first = false;
        if (line.empty() || line.front() == '#') continue;
        if (!starts_with_ascii_nocase(line, "file:")) continue;
        std::string_view rest = line.substr(5);
        if (rest.starts_with("//")) {
            rest.remove_prefix(2);
            auto slash = rest.find('/');
            if (slash == std::string_view::npos) return fail(std::string(kClipboardPathUnreadable));
            auto host = rest.substr(0, slash);
            if (!host.empty() && host != "localhost") continue;
            rest.remove_prefix(slash);
        }
        if (!rest.starts_with("/")) return fail(std::string(kClipboardPathUnreadable));
        // Query and fragment are cut before decoding, so an encoded "%23" still yields a '#' in
        // the path.
        auto cut = rest.find_first_of("?#");
        if (cut != std::string_view::npos) rest = rest.substr(0, cut);
        auto decoded = percent_decode(rest);
        if (!decoded) return fail(std::string(kClipboardPathUnreadable));
        out.push_back(std::move(*decoded));
    }
    return out;
}

void set_headless_clipboard_files(std::vector<std::string> paths) {
    std::lock_guard lock(clipboard_mutex());
    clipboard() = std::move(paths);
}

std::vector<std::string> headless_clipboard_files() {
    std::lock_guard lock(clipboard_mutex());
    return clipboard();
}

// Answers at once with a copy of the in-process list; this never fails.
void FrontEnd::read_clipboard_files(std::function<void(Result<std::vector<std::string>>)> done) {
    done(headless_clipboard_files());
}

}  // namespace mivora::host
