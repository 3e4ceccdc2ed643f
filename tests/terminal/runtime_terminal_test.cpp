/*
 * Tests how runtime terminal records keep their output and how the manager keeps the records. Raw
 * terminal bytes go through append_runtime_terminal_output, which removes escape sequences, turns
 * every line end into LF and stores the result in a RetainedText ring capped at kMaxRetainedBytes.
 * The same call keeps the record's total, discarded and retained byte counts. read_retained_output
 * serves that text either as the last N lines or from an "id:offset" cursor, and checks its limits
 * before reading. Further cases cover label cleaning, the first end of a record winning, strict
 * JSON metadata reading, eviction among 64 kept records and listing by project path.
 */
#include "terminal/runtime_terminal.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/utf8_text.hpp"
#include "terminal/pty_manager.hpp"

namespace mivora {
namespace {

// Only the id is set, so every other field keeps RuntimeTerminal's defaults. The listing test
// shows those defaults serialize as status "running" and kind "agent". The id matters because
// cursors are read as this id, a colon and a byte offset.
std::shared_ptr<RuntimeTerminal> make_record(std::string id = "abc-1") {
    auto r = std::make_shared<RuntimeTerminal>();
    r->id = std::move(id);
    return r;
}

// All batches go into one record in order, so an escape sequence or CR LF pair split across
// batches relies on filter state the record carries between calls. Only the kept text is returned,
// not the counters.
std::string retained(const std::vector<std::string>& batches) {
    auto r = make_record();
    for (const auto& b : batches) append_runtime_terminal_output(*r, b);
    return r->text.str();
}

TEST(RetainedOutput, FilterRemovesEscapesAndMakesLineEndsUniform) {
    struct Case {
        const char* name;
        std::vector<std::string> batches;
        std::string text;
    };
    // Each case gives the batches as the terminal would deliver them and the text that must
    // remain. For example, "a\r\r\nb" gives "a\n\nb": the first CR becomes a line end of its own,
    // and only the CR right before LF merges with it. A BEL ends an OSC sequence but not a DCS,
    // which runs until ESC backslash.
    const std::vector<Case> cases = {
        {"CR LF, lone CR", {"a\r\nb\rc"}, "a\nb\nc"},
        {"SGR colours", {"\x1b[31mred\x1b[0m"}, "red"},
        {"OSC title ended by BEL", {"\x1b]0;title\x07x"}, "x"},
        {"BEL does not end a DCS", {"\x1bP1$r\x07q\x1b\\z"}, "z"},
        {"escape split across batches", {"\x1b[3", "1mX"}, "X"},
        {"CR then LF in the next batch", {"one\r", "\ntwo"}, "one\ntwo"},
        {"CR CR LF", {"a\r\r\nb"}, "a\n\nb"},
        {"CR, escape, LF", {"a\r\x1b[K\nb"}, "a\nb"},
        {"tab kept, other controls dropped", {"a\tb\x01\x7f" "c"}, "a\tbc"},
        {"C1 CSI and OSC", {"\xC2\x9B" "1mA\xC2\x9D" "t\x07" "B"}, "AB"},
        {"two-character escape", {"\x1b" "7x\x1b(By"}, "xy"},
        {"non-ASCII and replacement kept", {"\xC3\xA9\xEF\xBF\xBD"}, "\xC3\xA9\xEF\xBF\xBD"},
        {"CAN aborts a CSI", {"\x1b[12\x18z"}, "z"},
    };
    // The case name goes into the failure message, so a mismatch names its case.
    for (const auto& c : cases) EXPECT_EQ(retained(c.batches), c.text) << c.name;
}

TEST(RetainedOutput, KeepsTheNewestMebibyteWithoutSplittingCharacters) {
    auto r = make_record();
    // One byte over the cap: the oldest 'a' is dropped, so discarded is 1, while total still
    // counts every byte fed in.
    append_runtime_terminal_output(*r, std::string(kMaxRetainedBytes + 1, 'a'));
    EXPECT_EQ(r->text.size(), kMaxRetainedBytes);
    EXPECT_EQ(r->discarded_bytes, 1u);
    EXPECT_EQ(r->total_bytes, kMaxRetainedBytes + 1);

    auto wide = make_record();
    // The cap is passed with three-byte characters. Trimming drops whole characters, so the kept
    // size stays a multiple of 3 and may fall below the cap, while discarded plus kept still
    // equals total.
    std::string euros;
    while (euros.size() < kMaxRetainedBytes + 2) euros += "\xE2\x82\xAC";
    append_runtime_terminal_output(*wide, euros);
    EXPECT_LE(wide->text.size(), kMaxRetainedBytes);
    EXPECT_EQ(wide->text.size() % 3, 0u);
    EXPECT_EQ(wide->discarded_bytes + wide->text.size(), wide->total_bytes);

    auto evicted = make_record();
    // A record that no longer retains, as eviction leaves it, ignores new output entirely and does
    // not even count it.
    evicted->retaining = false;
    append_runtime_terminal_output(*evicted, "x");
    EXPECT_EQ(evicted->total_bytes, 0u);
}

// The ring against the obvious model: a string that keeps its newest bytes by erasing its front.
TEST(RetainedOutput, TheRingKeepsWhatAStringErasedFromTheFrontWould) {
    // A fixed seed gives the same sequence, and so the same failing step, on every run.
    std::mt19937 random(7);
    // Pieces of zero to four bytes, a newline among them, make appends land on and across every
    // UTF-8 boundary. A capacity of 1 can never hold a multi-byte character.
    const std::vector<std::string> pieces = {"a", "bc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "line\n", ""};
    for (std::size_t capacity : {1u, 4u, 7u, 16u, 64u}) {
        RetainedText ring(capacity);
        std::string model;
        std::uint64_t discarded = 0;
        for (int step = 0; step < 400; ++step) {
            std::string piece;
            // Now and then a piece longer than the whole capacity.
            const int count = step % 37 == 0 ? static_cast<int>(capacity) + 3 : static_cast<int>(random() % 4);
            for (int i = 0; i < count; ++i) piece += pieces[random() % pieces.size()];
            ring.append(piece);
            model += piece;
            // The model cuts the overflow from the front, then moves the cut forward past
            // continuation bytes so no character is split. Example: at capacity 4, "a€" fills all
            // 4 bytes. Adding "é" makes 6, so the cut starts at 2, which is inside the €. It moves
            // on to 4, leaving only "é".
            if (model.size() > capacity) {
                std::size_t cut = model.size() - capacity;
                while (cut < model.size() && is_utf8_continuation(static_cast<unsigned char>(model[cut]))) ++cut;
                model.erase(0, cut);
                discarded += cut;
            }
            ASSERT_EQ(ring.str(), model) << "capacity " << capacity << ", step " << step;
            ASSERT_EQ(ring.discarded(), discarded);
            // written counts every byte ever appended, so it always equals discarded plus what
            // remains.
            ASSERT_EQ(ring.written(), discarded + model.size());
            // Every third position is sampled for indexing and substrings, which must read across
            // the ring's internal wrap exactly as the flat model does.
            for (std::size_t pos = 0; pos < model.size(); pos += 3) {
                ASSERT_EQ(ring[pos], model[pos]);
                ASSERT_EQ(ring.substr(pos, model.size() - pos), model.substr(pos));
            }
        }
    }
}

// A record whose mebibyte has wrapped round reads the same as one that never did.
TEST(RetainedOutput, ReadsAcrossTheRingsWrap) {
    auto r = make_record("T-1");
    std::string expected;
    std::vector<std::string> lines;
    // Filling to one and a half times the cap makes the ring wrap and drop its oldest lines.
    while (expected.size() < kMaxRetainedBytes + kMaxRetainedBytes / 2) {
        lines.push_back("line " + std::to_string(lines.size()) + " \xE2\x82\xAC\n");
        // Lines are sent with CR LF and expected with LF, so line-end rewriting is checked along
        // with the wrap. Each line holds a three-byte euro sign, so trims and offsets can fall
        // inside a character.
        append_runtime_terminal_output(*r, "line " + std::to_string(lines.size() - 1) + " \xE2\x82\xAC\r\n");
        expected += lines.back();
    }
    ASSERT_GT(r->discarded_bytes, 0u);
    EXPECT_EQ(r->total_bytes, expected.size());
    // retained_bytes must equal total minus discarded after the wrap.
    EXPECT_EQ(r->retained_bytes, r->total_bytes - r->discarded_bytes);
    EXPECT_EQ(r->text.str(), expected.substr(r->discarded_bytes));

    // The tail ends at the newest line; a cursor window that spans the wrap reads in order.
    auto tail = read_retained_output(*r, std::nullopt, 2, 8192);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->text, lines[lines.size() - 2] + lines.back());
    // The three offsets are the oldest retained byte, just before the cap and just past it, so the
    // windows start on both sides of where the buffer first wrapped.
    for (std::uint64_t offset : {r->discarded_bytes, std::uint64_t{kMaxRetainedBytes} - 1000, std::uint64_t{kMaxRetainedBytes} + 7}) {
        while (is_utf8_continuation(static_cast<unsigned char>(expected[offset]))) ++offset;
        auto window = read_retained_output(*r, "T-1:" + std::to_string(offset), 1, 4096);
        ASSERT_TRUE(window) << offset;
        EXPECT_EQ(window->text, expected.substr(offset, window->text.size())) << offset;
        // A 4096-byte limit may stop up to three bytes short to keep a three-byte character whole,
        // hence at least 4093.
        EXPECT_GE(window->text.size(), 4093u);
    }
}

TEST(RetainedOutput, ReadsByTailAndCursor) {
    auto r = make_record("T-1");
    {
        // An empty record reads as empty text with both cursors at offset 0 and neither flag set.
        auto read = read_retained_output(*r, std::nullopt, 80, 8192);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->text, "");
        EXPECT_EQ(read->start_cursor, "T-1:0");
        EXPECT_EQ(read->next_cursor, "T-1:0");
        EXPECT_FALSE(read->has_more);
        EXPECT_FALSE(read->truncated);
    }
    append_runtime_terminal_output(*r, "l1\nl2\nl3\n");
    // Asking for 2 of 3 lines returns the last two and sets truncated because older text was left
    // out. Asking for 5 gets all three with truncated false.
    auto two = read_retained_output(*r, std::nullopt, 2, 8192);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->text, "l2\nl3\n");
    EXPECT_TRUE(two->truncated);
    auto five = read_retained_output(*r, std::nullopt, 5, 8192);
    ASSERT_TRUE(five);
    EXPECT_EQ(five->text, "l1\nl2\nl3\n");
    EXPECT_FALSE(five->truncated);

    // Continuing from nextCursor gives nothing, then exactly what came after.
    auto again = read_retained_output(*r, five->next_cursor, 1, 8192);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, "");
    EXPECT_FALSE(again->has_more);
    append_runtime_terminal_output(*r, "l4");
    // The same cursor now yields just "l4", so a cursor is an absolute offset that later appends
    // do not shift.
    auto more = read_retained_output(*r, five->next_cursor, 1, 8192);
    ASSERT_TRUE(more);
    EXPECT_EQ(more->text, "l4");

    // The limit cuts at a character boundary and sets hasMore.
    auto wide = make_record("W-1");
    append_runtime_terminal_output(*wide, "\xF0\x9F\x98\x80" "abc");
    // A limit of 4 exactly fits the four-byte emoji and leaves "abc" for later: has_more is set
    // and next_cursor moves on by the 4 bytes returned.
    auto four = read_retained_output(*wide, "W-1:0", 1, 4);
    ASSERT_TRUE(four);
    EXPECT_EQ(four->text, "\xF0\x9F\x98\x80");
    EXPECT_TRUE(four->has_more);
    EXPECT_EQ(four->next_cursor, "W-1:4");
}

TEST(RetainedOutput, RefusesBadParametersAndCursors) {
    auto r = make_record("T-1");
    append_runtime_terminal_output(*r, "\xC3\xA9t\xC3\xA9");
    struct Case {
        std::optional<std::string> cursor;
        std::uint64_t tail, limit;
        RuntimeOutputError error;
    };
    // The text is "é", "t", "é": 5 bytes. Limits 3 and 65537 and tails 0 and 10001 are refused as
    // parameters. A cursor is refused if it lacks the colon, names another id, has a non-numeric
    // offset, lies past byte 5 or falls inside a character.
    const std::vector<Case> cases = {
        {std::nullopt, 1, 3, RuntimeOutputError::InvalidParams},
        {std::nullopt, 0, 100, RuntimeOutputError::InvalidParams},
        {std::nullopt, 10001, 100, RuntimeOutputError::InvalidParams},
        {std::nullopt, 1, 65537, RuntimeOutputError::InvalidParams},
        {"T-1", 1, 100, RuntimeOutputError::InvalidCursor},
        {"T-2:0", 1, 100, RuntimeOutputError::InvalidCursor},
        {"T-1:x", 1, 100, RuntimeOutputError::InvalidCursor},
        {"T-1:6", 1, 100, RuntimeOutputError::InvalidCursor},  // beyond the end
        {"T-1:1", 1, 100, RuntimeOutputError::InvalidCursor},  // inside "é"
    };
    for (const auto& c : cases) {
        auto read = read_retained_output(*r, c.cursor, c.tail, c.limit);
        ASSERT_FALSE(read) << c.cursor.value_or("tail");
        EXPECT_EQ(read.error(), c.error) << c.cursor.value_or("tail");
    }
    EXPECT_EQ(runtime_output_error_code(RuntimeOutputError::NotFound), "terminal_not_found");
    // Offset 5, exactly the end of the text, is accepted.
    EXPECT_TRUE(read_retained_output(*r, "T-1:5", 1, 100));
}

TEST(RetainedOutput, ACursorBeforeTheRetainedStartReadsFromTheOldestByte) {
    auto r = make_record("T-1");
    append_runtime_terminal_output(*r, std::string(2 * kMaxRetainedBytes, 'z'));
    // Cursor 0 points at bytes long discarded. Instead of failing, the read starts at the oldest
    // kept byte, kMaxRetainedBytes after writing twice the cap, and sets truncated.
    auto read = read_retained_output(*r, "T-1:0", 1, 100);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->truncated);
    EXPECT_EQ(read->start_cursor, "T-1:" + std::to_string(kMaxRetainedBytes));
    EXPECT_EQ(read->text, std::string(100, 'z'));
}

TEST(RuntimeTerminalRecords, LabelsAndEnding) {
    // Tab, newline and the C1 next-line character U+0085 are removed outright, not replaced with
    // spaces.
    EXPECT_EQ(sanitize_runtime_terminal_label("a\tb\nc\xC2\x85" "d"), "abcd");
    const std::string long_label(300, 'x');
    // Labels are cut to 256 characters. The 300 two-byte "é" keep 256 of them, 512 bytes, so the
    // cut counts characters, not bytes.
    EXPECT_EQ(sanitize_runtime_terminal_label(long_label), std::string(256, 'x'));
    std::string wide;
    for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(sanitize_runtime_terminal_label(wide).size(), 512u);

    RuntimeTerminal r;
    // An end with no exit code and the flag true gives status Closed and stamps ended_at.
    mark_runtime_terminal_ended(r, std::nullopt, true);
    EXPECT_EQ(r.status, RuntimeTerminalStatus::Closed);
    EXPECT_FALSE(r.exit_code);
    ASSERT_TRUE(r.ended_at);
    mark_runtime_terminal_ended(r, 3, false);  // the first end wins
    EXPECT_EQ(r.status, RuntimeTerminalStatus::Closed);
    EXPECT_FALSE(r.exit_code);
}

TEST(RuntimeTerminalRecords, MetadataIsReadStrictly) {
    // Both fields are required, and kind must be one of the lower-case variants. The error texts
    // are compared word for word, so their wording must stay as it is.
    auto ok = JsonCodec<RuntimeTerminalMetadata>::read(json{{"label", "Build"}, {"kind", "runner"}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->label, "Build");
    EXPECT_EQ(ok->kind, RuntimeTerminalKind::Runner);
    struct Case {
        json value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {json{{"label", "x"}, {"kind", "agent"}, {"extra", 1}}, "unknown field `extra`, expected `label` or `kind`"},
        {json{{"label", "x"}}, "missing field `kind`"},
        {json{{"kind", "agent"}}, "missing field `label`"},
        {json{{"label", "x"}, {"kind", "shell"}}, "unknown variant `shell`, expected one of `agent`, `terminal`, `runner`"},
        {json("x"), "invalid type: string \"x\", expected struct RuntimeTerminalMetadata"},
    };
    for (const auto& c : cases) {
        auto read = JsonCodec<RuntimeTerminalMetadata>::read(c.value);
        ASSERT_FALSE(read) << c.value.dump();
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST(RuntimeTerminalRecords, EvictionPrefersEndedRecordsAndKeepsSixtyFour) {
    // A 32-character id prefix; ids are the prefix, a dash and the instance number, so the first
    // record is prefix-1.
    PtyManager manager(std::make_shared<HookIngestConfig>(), PtyManagerOptions{.terminal_id_prefix = std::string(32, 'a')});
    std::vector<std::shared_ptr<RuntimeTerminal>> records;
    for (int i = 0; i < 64; ++i) {
        auto r = make_record(manager.runtime_terminal_id(manager.take_instance_id()));
        append_runtime_terminal_output(*r, "text");
        // Two records are marked ended; only the older one, index 10, is expected to go.
        if (i == 10 || i == 20) r->status = RuntimeTerminalStatus::Exited;
        records.push_back(r);
        manager.retain_runtime_terminal(r);
    }
    EXPECT_EQ(records[0]->id, std::string(32, 'a') + "-1");
    // A 65th record forces one eviction. An ended record goes before any running one, and the
    // older of the two ended records goes first. The evicted record's text is cleared and
    // retaining is switched off.
    manager.retain_runtime_terminal(make_record("new"));
    auto list = manager.runtime_terminals();
    ASSERT_EQ(list.size(), 64u);
    EXPECT_TRUE(std::find(list.begin(), list.end(), records[10]) == list.end());
    EXPECT_FALSE(records[10]->retaining);
    EXPECT_EQ(records[10]->text.str(), "");
    EXPECT_TRUE(std::find(list.begin(), list.end(), records[20]) != list.end());

    // With every record running, the oldest goes.
    auto all_running = PtyManager(std::make_shared<HookIngestConfig>());
    std::vector<std::shared_ptr<RuntimeTerminal>> running;
    for (int i = 0; i < 65; ++i) {
        running.push_back(make_record(std::to_string(i)));
        all_running.retain_runtime_terminal(running.back());
    }
    EXPECT_EQ(all_running.runtime_terminals().size(), 64u);
    // The list runs oldest first, so after record 0 is evicted its front is record 1.
    EXPECT_EQ(all_running.runtime_terminals().front(), running[1]);
    EXPECT_FALSE(running[0]->retaining);
    // An evicted record can no longer be found by id, so reading it reports NotFound.
    EXPECT_EQ(all_running.read_runtime_terminal_output("0", std::nullopt, 1, 100).error(), RuntimeOutputError::NotFound);
}

TEST(RuntimeTerminalRecords, ProjectListingComparesSlashForms) {
    PtyManager manager(std::make_shared<HookIngestConfig>());
    for (const char* path : {"/work/app", "/work/app/", "/work/App", "/work/app/sub"}) {
        auto r = make_record(path);
        r->project_path = path;
        manager.retain_runtime_terminal(r);
    }
    // Trailing slashes on the query and on stored paths are ignored, but letter case and deeper
    // folders still count. So only "/work/app" and "/work/app/" match, in the order they were
    // kept.
    auto listed = manager.collect_project_runtime_terminals(std::string("/work/app//"));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].project_path, "/work/app");
    EXPECT_EQ(listed[1].project_path, "/work/app/");
    // With no project given, every kept record is listed.
    EXPECT_EQ(manager.collect_project_runtime_terminals(std::nullopt).size(), 4u);

    // Serialized info uses camelCase keys; a record that never ended writes exitCode as null.
    auto info = JsonCodec<RuntimeTerminalInfo>::write(listed[0]);
    EXPECT_EQ(info["status"], "running");
    EXPECT_TRUE(info["exitCode"].is_null());
    EXPECT_EQ(info["kind"], "agent");
}

}  // namespace
}  // namespace mivora
