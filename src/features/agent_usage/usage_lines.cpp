/*
 * Reads a file through a POSIX descriptor in fixed chunks, splits it on line feeds and hands each
 * line to the callback, while counting bytes read, lines seen and overlong lines passed over. A
 * line that fits inside one chunk is delivered straight from the buffer; a line that spans chunks
 * is gathered in `pending` first.
 */
#include "features/agent_usage/usage_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace mivora {

std::expected<UsageLineReadStats, UsageLineError> read_usage_lines(
    const std::filesystem::path& file, const std::function<bool(std::string_view, std::uint64_t)>& on_line,
    std::size_t max_line_bytes) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(UsageLineError{UsageLineFailure::Open, std::strerror(errno)});
    // Closes the descriptor on every return path, including early stops and read errors.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    UsageLineReadStats stats;
    // 256 KiB per read; longer lines still work because their pieces accumulate in `pending`.
    std::vector<char> buffer(1u << 18);
    std::string pending;
    bool overlong = false;
    auto deliver = [&](std::string_view line) -> bool {
        ++stats.lines;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return on_line(line, stats.lines);
    };
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(UsageLineError{UsageLineFailure::Read, std::strerror(errno)});
        }
        if (n == 0) break;
        stats.bytes += static_cast<std::uint64_t>(n);
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            std::string_view part = chunk.substr(0, nl);
            if (!overlong) {
                // The limit is checked before a trailing "\r" is dropped, so a line of exactly
                // max_line_bytes bytes is delivered and one byte more is skipped. Once a line is
                // over the limit, its gathered bytes are discarded and the rest of it is ignored
                // until its line feed.
                if (pending.size() + part.size() > max_line_bytes) {
                    overlong = true;
                    pending.clear();
                } else if (nl != std::string_view::npos && pending.empty()) {
                    // A false from the callback ends the read at once and still returns the counts
                    // so far as a success.
                    if (!deliver(part)) return stats;
                } else {
                    pending.append(part);
                    if (nl != std::string_view::npos) {
                        if (!deliver(pending)) return stats;
                        pending.clear();
                    }
                }
            }
            if (nl == std::string_view::npos) break;
            if (overlong) {
                // A skipped line still takes a number, so later lines keep their position in the
                // file.
                ++stats.lines;
                ++stats.skipped_long_lines;
                overlong = false;
            }
            chunk.remove_prefix(nl + 1);
        }
    }
    // Handles a last line with no line feed: it is either counted as skipped or delivered.
    if (overlong) {
        ++stats.lines;
        ++stats.skipped_long_lines;
    } else if (!pending.empty()) {
        deliver(pending);
    }
    return stats;
}

}  // namespace mivora
