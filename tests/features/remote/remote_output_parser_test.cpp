/*
 * Tests for RemoteOutputParser and its helper functions. The parser takes ssh output in arbitrary
 * chunks and passes plain bytes through as Output events until an UPLOAD frame for its own nonce
 * appears. After that it only looks for READY or ERROR frames, and it closes after READY. frame()
 * builds framed streams, and summarise() flattens the resulting events into strings that each case
 * compares. Descriptor parsing, the bounded auth-output buffer and the chunked terminal-control
 * filter are checked as separate functions.
 */
#include "features/remote/remote_output_parser.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace mivora {
namespace {

const std::string kNonce = "0123456789abcdef0123456789abcdef";
const std::string kToken = "tok_en-0123456789ABCDEF";

// Any non-empty overrides replace the whole default body rather than merging into it; the result
// is only wrapped in braces.
std::string descriptor_json(std::string_view overrides = "") {
    std::string body = R"("port":41000,"token":")" + kToken + R"(","version":1,"pid":77,"root":"/home/u/r","protocol":1)";
    if (!overrides.empty()) body = std::string(overrides);
    return "{" + body + "}";
}

// Each frame starts with CRLF, and the parser treats that CRLF as ordinary output before the
// marker. That is why the expected output ends in an extra "\r\n", and why an UPLOAD at the very
// start of a stream reports two bytes of output.
std::string frame(std::string_view kind, std::string_view data) {
    return "\r\n__MV_REMOTE_" + kNonce + "_" + std::string(kind) + "__" + std::string(data) + "__MV_REMOTE_END__\n";
}

// Output bytes joined, then one line per other event.
std::string summarise(const std::vector<ControlEvent>& events, std::string& output) {
    // An upload is recorded with the output size at that moment, so the string shows where the
    // frame fell in the stream; event kinds other than the four checked are skipped.
    std::string rest;
    for (const auto& e : events) {
        if (auto* o = std::get_if<control_event::Output>(&e)) output += o->bytes;
        else if (std::holds_alternative<control_event::UploadRequested>(e)) rest += "upload|" + std::to_string(output.size()) + ";";
        else if (auto* r = std::get_if<control_event::Ready>(&e)) rest += "ready:" + std::to_string(r->descriptor.port) + ";";
        else if (auto* x = std::get_if<control_event::Error>(&e)) rest += "error:" + x->code + ";";
    }
    return rest;
}

TEST(RemoteOutputParser, OneStreamSplitAtEveryByteGivesTheSameEvents) {
    // The UPLOAD frame ends passthrough, so the escape sequence and text after it never reach
    // output; "later output" after READY is dropped because the parser is closed by then.
    const std::string stream = "Password: \r\nWelcome \xE2\x82\xAC\r\n" + frame("UPLOAD", "") + "\x1b[?25l" +
                               "ignored after upload" + frame("READY", base64_encode(descriptor_json())) +
                               "later output";
    const std::string expected_output = "Password: \r\nWelcome \xE2\x82\xAC\r\n\r\n";
    // Every cut from 0 to the full length, including an empty first or second chunk, splits the
    // markers, the multi-byte character and the base64 payload at each position; the events must
    // not depend on the split.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        RemoteOutputParser parser(ControlMarkers::for_nonce(kNonce));
        std::string output;
        std::string rest = summarise(parser.feed(stream.substr(0, cut)), output);
        rest += summarise(parser.feed(stream.substr(cut)), output);
        ASSERT_EQ(output, expected_output) << "cut at " << cut;
        // The upload size equals the whole expected output, so all output, including the frame's
        // leading CRLF, is delivered before the upload event.
        ASSERT_EQ(rest, "upload|" + std::to_string(expected_output.size()) + ";ready:41000;") << "cut at " << cut;
        EXPECT_TRUE(parser.closed());
    }
}

TEST(RemoteOutputParser, FramesAndTheirFailures) {
    // An error code passes through only when it decodes to a short single line; an over-long code,
    // one with a newline, or an undecodable payload all become remote_deployment_failed. After
    // UPLOAD, plain bytes beyond kControlFrameLimit with no marker produce no event at all.
    struct Case {
        std::string stream;
        std::string events;
    } cases[] = {
        {"banner" + frame("ERROR", base64_encode("remote_linux_required")), "error:remote_linux_required;"},
        {frame("ERROR", base64_encode(std::string(256, 'x'))), "error:remote_deployment_failed;"},
        {frame("ERROR", base64_encode("two\nlines")), "error:remote_deployment_failed;"},
        {frame("ERROR", "%%not base64%%"), "error:remote_deployment_failed;"},
        {frame("UPLOAD", "") + frame("READY", "@@"), "upload|2;error:remote_invalid_server_descriptor;"},
        {frame("UPLOAD", "") + std::string(kControlFrameLimit + 10, 'a'), "upload|2;"},
        // A frame from another nonce is only output.
        {"\r\n__MV_REMOTE_ffffffffffffffffffffffffffffffff_ERROR__eA==__MV_REMOTE_END__\n", ""},
    };
    for (const auto& c : cases) {
        RemoteOutputParser parser(ControlMarkers::for_nonce(kNonce));
        std::string output;
        // Only non-output events are compared; output is filled but not checked here.
        EXPECT_EQ(summarise(parser.feed(c.stream), output), c.events) << c.stream.substr(0, 80);
    }
    std::string output;
    // A ready frame wins over an error frame in the same buffer.
    RemoteOutputParser both(ControlMarkers::for_nonce(kNonce));
    summarise(both.feed(frame("UPLOAD", "")), output);
    // Both frames arrive in one feed after UPLOAD, yet only ready is reported.
    EXPECT_EQ(summarise(both.feed(frame("ERROR", base64_encode("e")) + frame("READY", base64_encode(descriptor_json()))),
                        output),
              "ready:41000;");
    RemoteOutputParser flooded(ControlMarkers::for_nonce(kNonce));
    summarise(flooded.feed(frame("UPLOAD", "") + "__MV_REMOTE_" + kNonce + "_READY__"), output);
    // The READY marker opened in the first feed has no end, so kControlFrameLimit more payload
    // bytes in the second feed push the buffered frame over the limit.
    EXPECT_EQ(summarise(flooded.feed(std::string(kControlFrameLimit, 'A')), output),
              "error:remote_control_frame_too_large;");
}

TEST(RemoteOutputParser, DescriptorRules) {
    const std::string base = R"("token":")" + kToken + R"(","version":1,"root":"/r","protocol":1)";
    // Rejected: port 0 or 65536, pid 0, a repeated key, a missing pid, a 15-character token, a
    // token with a dot or plus, version or protocol 2, a relative root, and a root whose JSON
    // escape decodes to a newline. An unknown extra field is accepted.
    struct Case {
        std::string body;
        bool valid;
    } cases[] = {
        {R"("port":1,"pid":1,)" + base, true},
        {R"("port":1,"pid":1,"extra":[1],)" + base, true},
        {R"("port":0,"pid":1,)" + base, false},
        {R"("port":1,"pid":0,)" + base, false},
        {R"("port":65536,"pid":1,)" + base, false},
        {R"("port":1,"port":2,"pid":1,)" + base, false},
        {R"("port":1,)" + base, false},
        {R"("port":1,"pid":1,"token":"short-token-15c","version":1,"root":"/r","protocol":1)", false},
        {R"("port":1,"pid":1,"token":"with.dot.0123456789","version":1,"root":"/r","protocol":1)", false},
        {R"("port":1,"pid":1,"token":"with+plus0123456789","version":1,"root":"/r","protocol":1)", false},
        {R"("port":1,"pid":1,"token":")" + kToken + R"(","version":2,"root":"/r","protocol":1)", false},
        {R"("port":1,"pid":1,"token":")" + kToken + R"(","version":1,"root":"/r","protocol":2)", false},
        {R"("port":1,"pid":1,"token":")" + kToken + R"(","version":1,"root":"rel","protocol":1)", false},
        {R"("port":1,"pid":1,"token":")" + kToken + R"(","version":1,"root":"/a\nb","protocol":1)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_server_descriptor("{" + c.body + "}").has_value(), c.valid) << c.body;
}

TEST(RemoteOutputParser, AuthOutputKeepsItsLastBytesFromACharacterBoundary) {
    std::string exact(kAuthOutputLimit, 'a');
    std::string out;
    append_auth_output(out, exact);
    EXPECT_EQ(out.size(), kAuthOutputLimit);
    // The three bytes of the euro sign plus kAuthOutputLimit - 3 letters fill the limit exactly.
    std::string with_euro = "\xE2\x82\xAC" + std::string(kAuthOutputLimit - 3, 'b');
    out.clear();
    append_auth_output(out, with_euro);
    EXPECT_EQ(out, with_euro);
    append_auth_output(out, "c");  // one byte over: the cut lands inside the euro sign, which goes whole
    // With limit L, the buffer holds L+1 bytes; dropping the whole 3-byte character leaves L-2
    // bytes, under the limit rather than at it.
    EXPECT_EQ(out, std::string(kAuthOutputLimit - 3, 'b') + "c");
}

TEST(RemoteOutputParser, TerminalControlFilterKeepsStateAcrossChunks) {
    // The state byte carries an unfinished escape sequence from one call to the next; 0 is the
    // ground state, and the test expects it again at the end.
    std::uint8_t state = 0;
    // This chunk ends inside a sequence after its parameter digit. The next one finishes it at
    // 'm', then opens a title sequence whose ESC backslash terminator is split across the second
    // and third chunks. The third chunk also ends another title sequence with BEL.
    std::string out = strip_terminal_controls(state, "a\x1b[3");
    out += strip_terminal_controls(state, "1mb\x1b]0;title\x1b");
    out += strip_terminal_controls(state, "\\c\r\nd\x1b]x\x07");
    // Only the letters remain, so CR and LF are dropped along with the sequences.
    EXPECT_EQ(out, "abcd");
    EXPECT_EQ(state, 0);
}

}  // namespace
}  // namespace mivora
