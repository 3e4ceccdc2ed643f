/*
 * Tests the reading side of the file tree: classifying a file, detecting a text's encoding,
 * reading text for editing with size and write flags, cheap inspection, and previews of images,
 * PDFs and Office files. The classifier looks at the extension first and only then at a leading
 * sample of the bytes. The encoding detector is checked against find_utf8_error on random and
 * targeted inputs. Each read takes the project root and a path and shares the path errors seen in
 * the other file-tree tests.
 */
#include "features/file_tree/file_reading.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "features/file_tree/file_tree_fixture.hpp"
#include "core/utf8_text.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;

namespace mivora {
namespace {

class FileReadingTest : public testing::ProjectFolderTest {};

TEST_F(FileReadingTest, ClassifiesByExtensionThenByTheFirstBytes) {
    // 8190 + 3 = 8193 bytes, so a sample that stops after 8192 cuts the character, yet the file
    // still counts as text because the cut is only the sample's end.
    std::string cjk(8190, 'a');
    cjk += "\xE4\xB8\xAD";  // a full sample ends two bytes into this character
    struct Case {
        std::string name;
        std::string bytes;
        ProjectFileKind kind;
    } cases[] = {
        {"empty", "", ProjectFileKind::Text},
        {".env", "KEY=1\n", ProjectFileKind::Text},
        {"Makefile", cjk, ProjectFileKind::Text},
        {"cut-short", std::string(8000, 'a') + "\xE4\xB8", ProjectFileKind::Binary},  // not a full sample
        {"bad-utf8", std::string(8190, 'a') + "\xFF\xFF\xFF", ProjectFileKind::Binary},
        {"zero", std::string("a\0b", 3), ProjectFileKind::Binary},
        {"readme", "%PDF-1.4", ProjectFileKind::Pdf},
        {"readme.md", "%PDF-1.4", ProjectFileKind::Text},
        {"Report.PDF", "not read", ProjectFileKind::Pdf},
        {"logo.PNG", "not read", ProjectFileKind::Image},
        {"prod.env", std::string("\0", 1), ProjectFileKind::Text},
        {"utf16", std::string("\xFF\xFEh\0", 4), ProjectFileKind::Binary},
        {"trailing.", "x", ProjectFileKind::Text},
    };
    // Extension rules win over content: Report.PDF and logo.PNG are judged by their
    // case-insensitive extension, readme.md stays text despite a PDF signature and prod.env
    // despite a NUL. Names without a usable extension (.env, Makefile, trailing.) fall to the
    // sample, where a NUL, bad UTF-8 or a UTF-16 mark means binary.
    for (const auto& c : cases) {
        write(project / c.name, c.bytes);
        auto kind = classify_project_file(project / c.name);
        ASSERT_TRUE(kind) << c.name;
        EXPECT_EQ(*kind, c.kind) << c.name;
    }
    // A leading dot does not start an extension, a trailing dot gives an empty one, and only the
    // last dot counts.
    EXPECT_EQ(file_extension("a/.gitignore"), std::nullopt);
    EXPECT_EQ(file_extension("a/name."), std::optional<std::string>(""));
    EXPECT_EQ(file_extension("a/archive.tar.gz"), std::optional<std::string>("gz"));
}

TEST_F(FileReadingTest, DetectsMarksUtf8AndFallsBackToGbk) {
    struct Case {
        std::string bytes;
        std::string text;
        std::string encoding;
    } cases[] = {
        {"", "", "utf-8"},
        {"h\xC3\xA9", "h\u00E9", "utf-8"},
        {"\xEF\xBB\xBFhi", "hi", "utf-8-bom"},
        {std::string("\xFF\xFEh\0i\0", 6), "hi", "utf-16le"},
        {std::string("\xFE\xFF\0h\0i", 6), "hi", "utf-16be"},
        {"\xC4\xE3\xBA\xC3\x80", "\u4F60\u597D\u20AC", "gbk"},
        {"\xC4\xE3\xFF", "\u4F60\uFFFD", "gbk"},
    };
    // Marks are stripped from the text and named in the encoding; input that is not valid UTF-8 is
    // decoded as GBK with undecodable bytes turned into U+FFFD, and empty input counts as UTF-8.
    for (const auto& c : cases) {
        auto d = detect_text_encoding(c.bytes);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.encoding, c.encoding);
    }
}

TEST_F(FileReadingTest, TheUtf8VerdictAgreesWithTheDecoderOnEveryKindOfSequence) {
    // Bytes that start, continue or break sequences: boundaries of every lead range, overlong
    // forms, surrogates, and code points past U+10FFFF; strings long enough to cross the 8-byte
    // ASCII skip and the 64-byte check.
    const unsigned char pool[] = {'a',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                  0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF, 'b',  'c'};
    // A fixed seed makes every run generate the same strings, so a failure reproduces.
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 20000; ++round) {
        std::string bytes = "x";
        // High bits of the generator are used because its low bits repeat with a short period;
        // lengths run from 0 to 89 after the leading x.
        const int length = static_cast<int>(next() >> 16) % 90;
        for (int i = 0; i < length; ++i) {
            // About a third of positions get an ASCII byte, giving runs long enough to reach the
            // ASCII skip.
            bool ascii_run = (next() >> 20) % 3 == 0;
            bytes.push_back(ascii_run ? 'q' : static_cast<char>(pool[(next() >> 16) % sizeof pool]));
        }
        // find_utf8_error serves as the reference; the detector must say UTF-8 exactly when it
        // finds no error.
        const bool valid = !find_utf8_error(bytes);
        EXPECT_EQ(detect_text_encoding(bytes).encoding == "utf-8", valid) << ::testing::PrintToString(bytes);
    }
    // Sequences at the edges of the valid ranges must be accepted; those just past them, and an
    // incomplete one at the end of the text, must fall back to GBK.
    for (std::string valid : {"\xF4\x8F\xBF\xBF", "\xED\x9F\xBF", "\xE0\xA0\x80", "\xF0\x90\x80\x80"})
        EXPECT_EQ(detect_text_encoding("x" + valid).encoding, "utf-8");
    for (std::string invalid : {"\xF4\x90\x80\x80", "\xED\xA0\x80", "\xE0\x9F\xBF", "\xC0\xAF", "\xE4\xB8"})
        EXPECT_EQ(detect_text_encoding("x" + invalid).encoding, "gbk");
}

TEST_F(FileReadingTest, TheUtf8VerdictOfLongTextsHoldsWhereverTheFaultLies) {
    // Long texts are checked in two halves; a fault just before, at or after the split, a
    // character across it, and a run of continuation bytes where it would fall must all count.
    const std::string line = "let value = 1; // \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\n";
    std::string text;
    while (text.size() < 9000) text += line;
    ASSERT_EQ(detect_text_encoding(text).encoding, "utf-8");
    // Faults are placed at every offset from 12 before to 12 after the midpoint, overwriting as
    // many bytes as they hold so the length and the split stay put.
    const std::size_t mid = text.size() / 2;
    for (std::size_t at = mid - 12; at <= mid + 12; ++at) {
        for (std::string fault : {std::string("\x80"), std::string("\xC0"), std::string("\xE4\xB8"), std::string("\xED\xA0\x80"), std::string("\xFF")}) {
            std::string broken = text;
            broken.replace(at, fault.size(), fault);
            const bool valid = !find_utf8_error(broken);
            EXPECT_EQ(detect_text_encoding(broken).encoding == "utf-8", valid) << "fault at " << at;
        }
    }
    // The 40-byte run starts at mid - 2 in a string of 2 * mid + 38 bytes whose own midpoint is
    // mid + 19, so the run covers the split.
    std::string continuations = text.substr(0, mid - 2) + std::string(40, '\x80') + text.substr(0, mid);
    EXPECT_EQ(detect_text_encoding(continuations).encoding, "gbk");
    std::string ascii(20000, 'a');
    EXPECT_EQ(detect_text_encoding(ascii).encoding, "utf-8");
    // A lead byte as the very last byte is an error, unlike a sample cut, since nothing follows it
    // in the file.
    ascii.back() = '\xC3';
    EXPECT_EQ(detect_text_encoding(ascii).encoding, "gbk");
    // The same byte in the middle of a long ASCII text must also be found.
    ascii[ascii.size() / 2] = '\xC3';
    ascii.back() = 'a';
    EXPECT_EQ(detect_text_encoding(ascii).encoding, "gbk");
}

TEST_F(FileReadingTest, ReadsTextWithSizeFlagsAndRefusesOtherKinds) {
    write(project / "notes.txt", "\xC4\xE3\xBA\xC3");
    write(project / "data.log", std::string("\xFF\xFEh\0", 4));
    // edge.txt sits exactly at kEditableLimit and over.txt one byte past it.
    write(project / "edge.txt", std::string(kEditableLimit, 'a'));
    write(project / "over.txt", std::string(kEditableLimit + 1, 'a'));
    write(project / "blob", std::string("\0\1", 2));
    fs::create_directories(project / "folder");

    // notes.txt is not valid UTF-8, so it is read as GBK; size_bytes counts the bytes on disk, not
    // the decoded text.
    auto notes = read_project_file(project.string(), p("notes.txt"));
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_EQ(notes->encoding, "gbk");
    EXPECT_EQ(notes->content, "\u4F60\u597D");
    EXPECT_EQ(notes->name, "notes.txt");
    EXPECT_EQ(notes->size_bytes, 4u);
    EXPECT_TRUE(notes->modified_at_ms);
    EXPECT_EQ(read_project_file(project.string(), p("data.log"))->encoding, "utf-16le");
    auto edge = read_project_file(project.string(), p("edge.txt"));
    EXPECT_FALSE(edge->large_file);
    EXPECT_FALSE(edge->read_only);
    // One byte over kEditableLimit turns on both large_file and read_only.
    auto over = read_project_file(project.string(), p("over.txt"));
    EXPECT_TRUE(over->large_file);
    EXPECT_TRUE(over->read_only);

    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {p("blob"), "当前文件不是可内置编辑的文本文件"},
        {p("folder"), "目标路径不是文件"},
        {p("missing.txt"), "目标路径不存在"},
        {project.string(), "不允许修改项目根目录"},
        {(outside / "x.txt").string(), "不允许访问项目目录之外的路径"},
    };
    // Binary content, a folder, a missing path, the root and an outside path each get their own
    // error.
    for (const auto& c : cases) EXPECT_EQ(read_project_file(project.string(), c.path).error(), c.error) << c.path;
    // The serialised object begins with path and then name, ahead of content.
    auto json = write_json_of(*notes).dump();
    EXPECT_EQ(json.substr(0, json.find("\"content\"")), "{\"path\":\"" + p("notes.txt") + "\",\"name\":\"notes.txt\",");
}

TEST_F(FileReadingTest, ThePreviewLimitIsSixteenMebibytes) {
    write(project / "at.txt", std::string(kPreviewLimit, 'a'));
    write(project / "over.txt", std::string(kPreviewLimit + 1, 'a'));
    // At exactly kPreviewLimit the read succeeds; one byte more yields a coded error naming the
    // kind and the limit in mebibytes, and read_project_file reports the same code.
    EXPECT_TRUE(read_preview_bytes(project / "at.txt", "text"));
    EXPECT_EQ(read_preview_bytes(project / "over.txt", "text").error(), "FILE_PREVIEW_TOO_LARGE:text:16");
    EXPECT_EQ(read_project_file(project.string(), p("over.txt")).error(), "FILE_PREVIEW_TOO_LARGE:text:16");
}

TEST_F(FileReadingTest, TimesBeforeTheEpochHaveNoModificationTime) {
    // A time before the epoch gives no value, and nanoseconds are truncated to milliseconds: 1 s +
    // 999999999 ns = 1999 ms.
    EXPECT_EQ(modified_at_ms({-1, 0}), std::nullopt);
    EXPECT_EQ(modified_at_ms({0, 0}), std::optional<std::uint64_t>(0));
    EXPECT_EQ(modified_at_ms({1, 999999999}), std::optional<std::uint64_t>(1999));
}

TEST_F(FileReadingTest, AFileTheUserMayNotWriteIsReadOnly) {
    // Root is needed to read as an ordinary user, for whom the root-owned 0644 file is readable
    // but not writable.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
    write(project / "locked.txt", "0123456789");
    ::chmod((project / "locked.txt").c_str(), 0644);
    ::chmod(base.c_str(), 0755);
    ::chmod(project.c_str(), 0755);
    auto content = testing::as_unprivileged([&] { return read_project_file(project.string(), p("locked.txt")); });
    ASSERT_TRUE(content) << content.error();
    EXPECT_TRUE(content->read_only);
    EXPECT_FALSE(content->large_file);
    // read_only follows the caller's write access, not the mode bits alone.
    EXPECT_FALSE(read_project_file(project.string(), p("locked.txt"))->read_only);  // root may write it
}

TEST_F(FileReadingTest, InspectionReadsOnlyTheMetadataAndTheSample) {
    // 20 MiB is past the preview limit that makes read_project_file fail, yet inspection still
    // succeeds and flags the file as large and read-only.
    write(project / "big.log", std::string(20 * 1024 * 1024, 'a'));
    write(project / "raw", std::string("ab\0", 3));
    auto big = inspect_project_file(project.string(), p("big.log"));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->kind, ProjectFileKind::Text);
    EXPECT_TRUE(big->large_file);
    EXPECT_TRUE(big->read_only);
    EXPECT_EQ(inspect_project_file(project.string(), p("raw"))->kind, ProjectFileKind::Binary);
    EXPECT_EQ(inspect_project_file(project.string(), p("gone")).error(), "目标路径不存在");
}

TEST_F(FileReadingTest, ImagesBecomeDataUrlsByTheirExtension) {
    write(project / "photo.JPG", "\x89PNG");  // the type follows the extension, not the content
    write(project / "empty.png", "");
    write(project / "notes.txt", "x");
    auto photo = read_project_image(project.string(), p("photo.JPG"));
    ASSERT_TRUE(photo) << photo.error();
    EXPECT_EQ(photo->mime_type, "image/jpeg");
    EXPECT_EQ(photo->data_url, "data:image/jpeg;base64,iVBORw==");
    // An empty image gives a data URL with nothing after the comma.
    EXPECT_EQ(read_project_image(project.string(), p("empty.png"))->data_url, "data:image/png;base64,");
    EXPECT_EQ(read_project_image(project.string(), p("notes.txt")).error(), "目标文件不是受支持的图片");
    // A missing image gets the not-a-file error rather than the missing-path one.
    EXPECT_EQ(read_project_image(project.string(), p("gone.png")).error(), "目标路径不是文件");
    // Two input bytes encode to four characters ending in one '=', while three bytes fill four
    // characters exactly.
    EXPECT_EQ(base64_encode("ab"), "YWI=");
    EXPECT_EQ(base64_encode("abc"), "YWJj");
}

TEST_F(FileReadingTest, PdfPreviewsNeedTheSignatureNotTheExtension) {
    write(project / "notes.txt", "%PDF-1.7 body");
    write(project / "fake.pdf", "<html>");
    auto pdf = read_project_pdf(project.string(), p("notes.txt"));
    ASSERT_TRUE(pdf);
    EXPECT_EQ(pdf->data, "%PDF-1.7 body");
    EXPECT_EQ(read_project_pdf(project.string(), p("fake.pdf")).error(), "文件内容不是有效的 PDF");
    // Truncating past the short signature makes a sparse file one byte over kDocumentLimit without
    // writing its bytes.
    write(project / "huge.pdf", "%PDF-");
    ::truncate((project / "huge.pdf").c_str(), static_cast<off_t>(kDocumentLimit + 1));
    EXPECT_EQ(read_project_pdf(project.string(), p("huge.pdf")).error(), "PDF 超过 64 MB，请使用系统默认应用打开");
}

TEST_F(FileReadingTest, OfficePreviewsFollowLinksOnlyInsideTheProject) {
    write(project / "REPORT.DOCX", "PK docx");
    write(project / "data.bin", "bin");
    write(outside / "secret.docx", "PK secret");
    // report.docx differs from REPORT.DOCX only by case and links outside the project.
    link(outside / "secret.docx", project / "report.docx");
    // slides.pptx has an Office name but links to a .bin file, while alias.bin links to the DOCX.
    link(project / "data.bin", project / "slides.pptx");
    link(project / "REPORT.DOCX", project / "alias.bin");
    EXPECT_EQ(read_project_office_preview(project.string(), p("REPORT.DOCX"))->data, "PK docx");
    // Links are followed, and the target must stay inside the project.
    EXPECT_EQ(read_project_office_preview(project.string(), p("report.docx")).error(), "不允许访问项目目录之外的路径");
    // The format follows the link target's name, so slides.pptx is refused and alias.bin is
    // accepted.
    EXPECT_EQ(read_project_office_preview(project.string(), p("slides.pptx")).error(), "当前文件不是受支持的 Office 预览格式");
    EXPECT_EQ(read_project_office_preview(project.string(), p("alias.bin"))->data, "PK docx");
}

}  // namespace
}  // namespace mivora
