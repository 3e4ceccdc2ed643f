// Images as data URLs: the preview command's file checks and the helper for bytes in hand.
#include "features/terminal_extras/image_data_url.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;

// Binary mode writes the bytes unchanged, so "\r\n" is not translated. The temporary stream is
// closed and flushed at the end of the full expression, before the next line reads the file.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(ImagePreview, FileChecksAndLimits) {
    testing::TempDir dir;
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "body";
    write(dir.path() / "SHOT.PNG", png);
    const std::string expected = "data:image/png;base64," + base64_encode(png);
    const std::string bare = (dir.path() / "SHOT.PNG").string();
    // There are four spellings of one path: bare, in double quotes, in single quotes, and in
    // single quotes inside double quotes. Each must give the same URL, and the upper-case ".PNG"
    // must still give image/png.
    for (const auto& given : {bare, "\"" + bare + "\"", "'" + bare + "'", "\"'" + bare + "'\""}) {
        auto url = read_image_preview_data_url(given);
        ASSERT_TRUE(url) << given << ": " << url.error();
        EXPECT_EQ(*url, expected);
    }
    write(dir.path() / "icon.ico", "ico");
    write(dir.path() / "empty.png", "");
    // limit.png holds exactly kImageDataUrlLimit bytes and is accepted at the end, while over.png
    // holds one byte more and is refused, so the bound is inclusive. Both files hold only 'a'
    // bytes, so for limit.png the type comes from the name, not the content.
    write(dir.path() / "limit.png", std::string(kImageDataUrlLimit, 'a'));
    write(dir.path() / "over.png", std::string(kImageDataUrlLimit + 1, 'a'));
    // A directory named like an image gets the same message as a file that does not exist.
    fs::create_directory(dir.path() / "folder.png");
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"icon.ico", "目标文件不是受支持的图片"},
        {"empty.png", "图片数据为空"},
        {"over.png", "图片超过 10MB，请压缩后再试"},
        {"folder.png", "图片文件不存在"},
        {"missing.png", "图片文件不存在"},
    };
    for (const auto& [name, error] : refused) {
        auto url = read_image_preview_data_url((dir.path() / name).string());
        ASSERT_FALSE(url) << name;
        EXPECT_EQ(url.error(), error) << name;
    }
    EXPECT_TRUE(read_image_preview_data_url((dir.path() / "limit.png").string()));
}

// The MIME type follows the extension without case ("b.JPEG" gives jpeg). A name that is only
// "png", with no dot, gets no type, and empty bytes are refused even with a good extension.
TEST(ImageDataUrl, TypedByExtensionOnly) {
    EXPECT_EQ(read_image_data_url("a/b.ico", "xyz"), "data:image/x-icon;base64,eHl6");
    EXPECT_EQ(read_image_data_url("b.JPEG", "xyz"), "data:image/jpeg;base64,eHl6");
    EXPECT_EQ(read_image_data_url("b.svg", "<svg/>"), "data:image/svg+xml;base64,PHN2Zy8+");
    EXPECT_FALSE(read_image_data_url("b.txt", "xyz"));
    EXPECT_FALSE(read_image_data_url("png", "xyz"));
    EXPECT_FALSE(read_image_data_url("b.png", ""));
}

TEST(Base64, StrictDecodingRefusesEveryNonCanonicalForm) {
    // Lengths 0 to 6 cover every remainder modulo 3, so each padding form is round-tripped at
    // least once.
    for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
        EXPECT_EQ(base64_decode_strict(base64_encode(bytes)), std::string(bytes));
    // The rejected forms are missing or surplus padding, padding in the middle of the text, spaces
    // and a newline, a '-' from the URL-safe alphabet, and groups whose unused trailing bits are
    // not zero.
    for (std::string_view bad : {"Zm9", "Zm9v=", "Zg=", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Z===", "Zg==Zg==", "Zm-v"})
        EXPECT_FALSE(base64_decode_strict(bad)) << bad;
}

}  // namespace
}  // namespace mivora
