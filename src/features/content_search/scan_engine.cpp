/*
 * Runs one content search over a project: worker threads drain a shared queue of folders, list
 * each one through its ignore chain, skip names and exclude globs, and search every admitted file
 * inline. Each file is filtered by scope, lstat, size and the globs, read with a byte limit,
 * rejected as binary on a null byte, BOM-decoded and passed to search_buffer, which reports
 * matched lines and context to a per-file ContentMatchSink. merge then moves that sink's records
 * into the one locked SharedContext, applies the total match limit and emits full batches.
 * run_scan_engine seeds the queue, joins the threads and flushes the last partial batch.
 */
#include "core/utf8_text.hpp"
#include "features/content_search/scan_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <thread>

#include "features/content_search/ignore_rules.hpp"
#include "features/file_tree/project_paths.hpp"

namespace mivora {
namespace fs = std::filesystem;
namespace {

// Folder names that is_content_search_skip_dir recognizes; the walk never queues a folder with one
// of these names.
constexpr std::string_view kSkipDirs[] = {".git", ".svn", "node_modules", "target", "dist", "build",
                                          ".next", ".nuxt", "coverage", "__pycache__", ".cache", "vendor"};

// Lowercases each byte before comparing; the unsigned char cast keeps std::tolower's argument in
// range for bytes above 0x7F.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Reads at most `limit` bytes; none when the file cannot be opened or read.
std::optional<std::string> read_limited(const fs::path& path, size_t limit) {
    // O_NOFOLLOW makes the open fail when the final path component is a symbolic link, which
    // yields none.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[65536];
    // Reads in chunks of up to 64 KiB, never asking for more than what is left under the limit;
    // only end of file (n == 0) ends the loop early.
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
        if (n < 0) {
            // An interrupted read is retried; any other read error discards what was read.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // The caller asks for kFileSizeLimit + 1 bytes, so a result longer than kFileSizeLimit shows
    // the file is over the limit without reading all of it.
    return out;
}

// A byte-order mark selects the decoding (the mark is removed); other content is left unchanged.
std::string decode_bom(std::string bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
    bool le = bytes.starts_with("\xFF\xFE");
    bool be = bytes.starts_with("\xFE\xFF");
    if (!le && !be) return bytes;
    std::string out;
    // Builds one 16-bit code unit from bytes i and i + 1 in the mark's byte order; for
    // little-endian FF FE 41 00 the unit at 2 is 0x0041.
    auto unit = [&](size_t i) -> char32_t {
        auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return le ? (b << 8 | a) : (a << 8 | b);
    };
    // Starts after the two-byte mark; a final odd byte has no partner and is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        char32_t u = unit(i);
        // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600. The i + 3 check makes sure both bytes of the second unit
        // exist.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            char32_t v = unit(i + 2);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A surrogate outside a valid pair becomes U+FFFD; any other unit is its own code point.
        append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
    }
    return out;
}

// The line searcher: the file as one buffer, matches may span lines, 3 lines of context.
// Returns false when matching failed (a runaway pattern reached its limit).
bool search_buffer(std::string_view text, const PatternMatcher& matcher, ContentMatchSink& sink) {
    auto line_start_of = [&](size_t pos) -> size_t {
        if (pos == 0) return 0;
        size_t nl = text.rfind('\n', pos - 1);
        return nl == std::string_view::npos ? 0 : nl + 1;
    };
    // Line numbers come from one forward count kept across calls, so positions passed to
    // line_number_at must never decrease; the loop keeps that order because each search starts at
    // or after the last reported line end.
    std::uint64_t counted_line = 1;
    size_t counted_pos = 0;
    auto line_number_at = [&](size_t pos) {
        for (; counted_pos < pos; ++counted_pos)
            if (text[counted_pos] == '\n') ++counted_line;
        return counted_line;
    };
    auto line_end_after = [&](size_t pos) {
        size_t nl = text.find('\n', pos);
        return nl == std::string_view::npos ? text.size() : nl + 1;
    };
    // Next line not yet reported, and how many after-context lines are still owed.
    size_t next_pos = 0;
    std::uint64_t next_line = 1;
    size_t owed_after = 0;
    // Sends pending after-context lines that lie before until_pos, at most owed_after of them.
    // False ends the file: a null byte made it binary, or the sink declined more lines.
    auto emit_context_until = [&](size_t until_pos, std::uint64_t stop_line) -> bool {
        // after-context first, then before-context of the next match
        while (owed_after > 0 && next_pos < until_pos && next_pos < text.size()) {
            size_t end = line_end_after(next_pos);
            std::string_view line = text.substr(next_pos, end - next_pos);
            if (line.find('\0') != std::string_view::npos) {
                sink.binary_data();
                return false;
            }
            if (!sink.collect_context_line(next_line, line)) return false;
            next_pos = end;
            ++next_line;
            --owed_after;
        }
        (void)stop_line;
        return true;
    };
    // The function returns false only when the matcher fails; stops the sink causes return true,
    // so search_file does not mark the file skipped.
    size_t from = 0;
    while (from <= text.size()) {
        auto found = matcher.find(text, from);
        if (!found) return false;
        if (!*found) break;
        auto [s, e] = **found;
        // An empty match after the final line break is on no line.
        if (s == e && s == text.size() && (text.empty() || text.back() == '\n')) break;
        // The reported block runs from the start of the match's first line to the end of its last
        // line; "b" at (1, 2) in "ab\ncd\n" gives 0 to 3, "ab\n". Using e - 1 keeps a match that
        // ends at a line break from pulling in the next line.
        size_t first_start = line_start_of(s);
        std::uint64_t first_line = line_number_at(first_start);
        size_t last_end = line_end_after(e > s ? e - 1 : s);
        if (e > s && text[e - 1] == '\n') last_end = e;
        if (!emit_context_until(first_start, first_line)) return true;
        // before-context: up to 3 lines before the match not reported yet
        std::vector<std::pair<size_t, size_t>> before;
        // Walks back one line at a time, at most kContextLines lines, never into text already
        // reported, so no line is sent twice.
        for (size_t p = first_start; before.size() < kContextLines && p > next_pos;) {
            size_t prev = line_start_of(p - 1);
            if (prev < next_pos) break;
            before.insert(before.begin(), {prev, p});
            p = prev;
        }
        std::uint64_t ln = first_line - before.size();
        for (auto [a, b] : before) {
            std::string_view line = text.substr(a, b - a);
            if (line.find('\0') != std::string_view::npos) {
                sink.binary_data();
                return true;
            }
            if (!sink.collect_context_line(ln++, line)) return true;
        }
        // Every line the match touches goes to the sink as one block, numbered by its first line.
        std::string_view lines = text.substr(first_start, last_end - first_start);
        if (lines.find('\0') != std::string_view::npos) {
            sink.binary_data();
            return true;
        }
        if (!sink.collect_line_matches(first_line, lines)) return true;
        next_pos = last_end;
        next_line = line_number_at(last_end);
        owed_after = kContextLines;
        if (last_end >= text.size()) break;
        // The next search starts after the reported block, so further matches on lines already
        // sent are not searched for here; from + 1 keeps the position moving.
        from = std::max(last_end, from + 1);
    }
    // After-context of the last match, up to the end of the text.
    emit_context_until(text.size(), 0);
    return true;
}

// State all walker threads share, guarded by lock: summary counters and flags, the paths of files
// that kept at least one match (its size becomes matched_files), and records waiting to fill a
// batch.
struct SharedContext {
    std::mutex lock;
    ContentSearchSummary summary;
    std::set<std::string> matched;
    std::vector<ContentSearchMatch> pending;
};

// scan and compiled refer to the caller's objects and must outlive the walk; budget goes to every
// file's sink; stop tells all threads to finish.
struct Engine {
    const ScanRequest& scan;
    const CompiledSearch& compiled;
    SharedContext ctx;
    MatchBudget budget;
    std::atomic<bool> stop{false};

    // The caller must hold ctx.lock, so batches go out one at a time. The vector is cleared after
    // the move because a moved-from vector is only valid but unspecified. An exception from emit
    // is swallowed so it cannot unwind a walker thread.
    void flush_locked() {
        if (ctx.pending.empty()) return;
        ContentSearchBatch batch{scan.request.search_id, std::move(ctx.pending)};
        ctx.pending.clear();
        ctx.pending.reserve(kBatchSize);
        if (scan.emit) {
            try {
                scan.emit(batch);
            } catch (...) {
            }
        }
    }

    // The stop flag is read without the lock; the first thread to see the search id cancelled
    // records it in the summary and raises stop.
    bool cancelled_now() {
        if (stop.load()) return true;
        if (is_search_cancelled(*scan.cancelled_ids, scan.request.search_id)) {
            std::lock_guard guard(ctx.lock);
            ctx.summary.cancelled = true;
            stop = true;
            return true;
        }
        return false;
    }

    void skipped() {
        std::lock_guard guard(ctx.lock);
        ++ctx.summary.skipped_files;
    }

    // One file the walker yields (links not followed). False = quit.
    bool search_file(const fs::path& path) {
        // Cancellation, the root itself, paths outside the scope and symbolic links are passed
        // over uncounted; an lstat failure, a folder or a file over kFileSizeLimit counts as
        // skipped. Only files that pass both glob filters count as scanned.
        if (cancelled_now()) return false;
        if (path == scan.root) return true;
        if (!is_inside_project(scan.scope, path)) return true;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            skipped();
            return true;
        }
        if (S_ISLNK(st.st_mode)) return true;
        if (S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kFileSizeLimit) {
            skipped();
            return true;
        }
        std::string rel = search_relative_path(scan.root, path);
        if (glob_filter_matches(compiled.exclude, rel)) return true;
        // An include filter with no patterns admits every file; otherwise the relative path must
        // match one of them.
        if (!compiled.include.empty && !glob_filter_matches(compiled.include, rel)) return true;
        {
            std::lock_guard guard(ctx.lock);
            ++ctx.summary.scanned_files;
        }
        // Clones per file, since a matcher's match data must not be shared between threads;
        // search_regex feeds the sink's finder and line_matcher drives search_buffer.
        PatternMatcher search_regex = compiled.search_regex.clone();
        PatternMatcher line_matcher = compiled.line_matcher.clone();
        MatchFinder finder = [&](std::string_view text, std::vector<std::pair<size_t, size_t>>& out) {
            return search_regex.find_all(text, out);
        };
        ContentMatchSink sink(display_form(path), rel, finder, budget, *scan.cancelled_ids, scan.request.search_id);
        auto bytes = read_limited(path, kFileSizeLimit + 1);
        if (!bytes) {
            sink.skip = true;
        } else if (bytes->size() > kFileSizeLimit) {
            // Over the limit after reading: skipped, marked limited so merge sets truncated, and
            // any records dropped.
            sink.skip = true;
            sink.limited = true;
            sink.discard_file_matches();
        } else {
            // Binary detection looks for a null byte in the first 64 KiB, except after a UTF-16
            // mark, where ASCII text itself holds zero bytes.
            std::string_view head = std::string_view(*bytes).substr(0, 65536);
            bool bom16 = bytes->starts_with("\xFF\xFE") || bytes->starts_with("\xFE\xFF");
            if (!bom16 && head.find('\0') != std::string_view::npos) {
                sink.binary_data();
            } else {
                std::string text = decode_bom(std::move(*bytes));
                // A matching failure skips the whole file and drops its partial matches.
                if (!search_buffer(text, line_matcher, sink)) {
                    sink.skip = true;
                    sink.discard_file_matches();
                }
            }
        }
        return merge(path, sink);
    }

    // Moves this file's records into pending, up to the room left under kTotalMatchLimit. With
    // match_count 4990 and 25 records, remaining is 10: ten are taken, truncated is set, the count
    // reaches 5000 and the walk stops. Returns false when the search is cancelled or truncated.
    bool merge(const fs::path& path, ContentMatchSink& sink) {
        std::lock_guard guard(ctx.lock);
        auto& s = ctx.summary;
        if (sink.skip) ++s.skipped_files;
        if (sink.cancelled) s.cancelled = true;
        std::uint64_t remaining = s.match_count >= kTotalMatchLimit ? 0 : kTotalMatchLimit - s.match_count;
        if (sink.limited || sink.records.size() > remaining) s.truncated = true;
        size_t take = std::min<std::uint64_t>(sink.records.size(), remaining);
        if (take > 0) ctx.matched.insert(path.string());
        for (size_t i = 0; i < take; ++i) {
            ctx.pending.push_back(std::move(sink.records[i]));
            ++s.match_count;
            if (ctx.pending.size() >= kBatchSize) flush_locked();
        }
        if (s.cancelled || s.truncated) {
            stop = true;
            return false;
        }
        return true;
    }
};

// A parallel walk: a queue of folders (each with its ignore chain), drained by the threads.
struct WalkItem {
    fs::path path;
    std::shared_ptr<const IgnoreChain> chain;  // null for a candidate file
    bool is_dir = false;
    int depth = 0;
};

// A folder's files are searched by the thread that lists it; only subfolders return to the queue.
// busy counts items in progress, because a busy worker may still add folders, so workers wait
// while the queue is empty and another is busy, and all exit once nothing is queued or busy, or
// stop is set.
void run_walk(Engine& engine, std::deque<WalkItem> initial, unsigned threads, const GlobFilter& exclude, const fs::path& root) {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<WalkItem> queue = std::move(initial);
    size_t busy = 0;
    auto worker = [&] {
        for (;;) {
            WalkItem item;
            {
                std::unique_lock guard(lock);
                wake.wait(guard, [&] { return !queue.empty() || busy == 0 || engine.stop.load(); });
                if (engine.stop.load() || queue.empty()) {
                    // notify_all passes the end on to every other waiting worker.
                    wake.notify_all();
                    return;
                }
                item = std::move(queue.front());
                queue.pop_front();
                ++busy;
            }
            std::vector<WalkItem> found;
            if (!item.is_dir) {
                if (!engine.search_file(item.path)) engine.stop = true;
            } else {
                std::error_code ec;
                // Errors arrive through ec instead of exceptions, so an unreadable folder only
                // counts as skipped, and not at all once the search is cancelled.
                fs::directory_iterator it(item.path, fs::directory_options::none, ec);
                if (ec) {
                    if (!engine.cancelled_now()) engine.skipped();
                } else {
                    // The scope's chain already holds the scope's own ignore files.
                    auto chain = item.depth == 0 ? item.chain : descend_ignore_chain(item.chain, item.path);
                    for (; it != fs::directory_iterator(); it.increment(ec)) {
                        if (ec) {
                            engine.skipped();
                            break;
                        }
                        if (engine.cancelled_now()) break;
                        const auto& entry = *it;
                        std::error_code tec;
                        // A link is sent to search_file, which passes it over, so links are never
                        // followed; a classification error leaves both flags false and the entry
                        // goes to search_file too.
                        bool is_link = entry.is_symlink(tec);
                        bool is_dir = !is_link && entry.is_directory(tec);
                        fs::path p = entry.path();
                        // Ignore rules come first, then skip names and exclude globs on the
                        // folder's relative path, so an excluded folder is never entered.
                        if (chain->ignored(p, is_dir)) continue;
                        if (is_dir) {
                            std::string name = p.filename().string();
                            if (is_content_search_skip_dir(name)) continue;
                            if (glob_filter_matches(exclude, search_relative_path(root, p))) continue;
                            found.push_back(WalkItem{p, chain, true, item.depth + 1});
                        } else {
                            if (!engine.search_file(p)) {
                                engine.stop = true;
                                break;
                            }
                        }
                    }
                }
            }
            // New folders are queued and busy drops in one locked step, so no waiter sees an empty
            // queue with busy 0 while folders are pending.
            std::lock_guard guard(lock);
            for (auto& f : found) queue.push_back(std::move(f));
            --busy;
            wake.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
}

}  // namespace

// Case-insensitive, so "Node_Modules" is also skipped.
bool is_content_search_skip_dir(std::string_view name) {
    for (auto d : kSkipDirs)
        if (ascii_iequal(d, name)) return true;
    return false;
}

// The path relative to root when it lies inside root, else the full path, in display_form either
// way.
std::string search_relative_path(const fs::path& root, const fs::path& path) {
    auto rel = relative_inside_text(root, path);
    std::string text = rel ? *rel : path.string();
    return display_form(fs::path(text));
}

// Half the hardware threads, between 1 and 6: 16 gives 6, 4 gives 2, 1 gives 1; 2 when the count
// is unknown (0).
unsigned default_search_threads() {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 2;
    return std::min(std::max(n / 2, 1u), 6u);
}

// Compiles the same query twice, one matcher for the sinks' finder and one for search_buffer, then
// the include and exclude globs; the first error is returned.
Result<CompiledSearch> compile_search(const ContentSearchRequest& request, std::string_view query) {
    PatternOptions options{request.case_sensitive, request.whole_word, request.use_regex};
    auto search_regex = PatternMatcher::compile(query, options);
    if (!search_regex) return fail(search_regex.error());
    auto line_matcher = PatternMatcher::compile(query, options);
    if (!line_matcher) return fail(line_matcher.error());
    auto include = compile_search_globs(request.include_patterns);
    if (!include) return fail(include.error());
    auto exclude = compile_search_globs(request.exclude_patterns);
    if (!exclude) return fail(exclude.error());
    return CompiledSearch{std::move(*search_regex), std::move(*line_matcher), std::move(*include), std::move(*exclude)};
}

// engine refers to this local copy of scan, which lives until the summary is returned.
Result<ContentSearchSummary> run_scan_engine(ScanRequest scan, const CompiledSearch& compiled) {
    Engine engine{scan, compiled, {}, {}, {}};
    engine.ctx.summary = scan.summary;
    engine.ctx.pending.reserve(kBatchSize);
    engine.budget.limit = MatchBudget::limit_for(scan.request.search_id);
    std::deque<WalkItem> initial;
    // Candidate files become items with no ignore chain; otherwise the scope is the only initial
    // folder, with its ignore chain.
    if (scan.candidates) {
        for (const auto& c : *scan.candidates) initial.push_back(WalkItem{c, nullptr, false, 0});
    } else {
        initial.push_back(WalkItem{scan.scope, ignore_chain_for(scan.scope), true, 0});
    }
    unsigned threads = scan.threads ? scan.threads : default_search_threads();
    run_walk(engine, std::move(initial), threads, compiled.exclude, scan.root);
    // Every thread has joined, so the last partial batch goes out here before matched_files is
    // set.
    std::lock_guard guard(engine.ctx.lock);
    engine.flush_locked();
    engine.ctx.summary.matched_files = engine.ctx.matched.size();
    return engine.ctx.summary;
}

}  // namespace mivora
