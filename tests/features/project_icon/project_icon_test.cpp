/*
 * Tests project icons and per-project icon preferences. The detection tests build a project
 * folder, write candidate files, and check which file detect_project_icon turns into a data URL:
 * root names first, then public/, then the icon links of HTML pages, with limits on size, content
 * and link targets. The preference tests open a database in the fixture's base folder and drive
 * ensure, save and load. Saves carry a revision, so a stale revision is refused, and saving runs
 * validation. Images are stored but left out of answers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "database/database.hpp"
#include "database/settings_access.hpp"
#include "features/file_tree/file_tree_fixture.hpp"
#include "features/project_icon/icon_detection.hpp"
#include "features/project_icon/icon_preferences.hpp"

namespace fs = std::filesystem;

namespace mivora {
namespace {

// Eight signature bytes that icon_mime_type reports as image/png, then a body; detection and
// import look only at the leading bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "png-body";
const std::string kJpeg = "\xFF\xD8\xFF jpeg";

// Each test gets a fresh project folder plus an outside folder beside it, from the shared
// file-tree fixture.
class IconDetectionTest : public testing::ProjectFolderTest {
protected:
    std::optional<std::string> detect() { return detect_project_icon(project.string()); }
};

// Each kind is told apart by a byte prefix. WebP needs the full 12-byte header: "RIFF", four size
// bytes, then "WEBP". Eleven bytes are one short and give nullopt.
TEST(IconMime, RecognisesTheFourKindsByTheirLeadingBytes) {
    EXPECT_EQ(icon_mime_type(kPng), std::optional<std::string_view>("image/png"));
    EXPECT_EQ(icon_mime_type("RIFF\0\0\0\0WEBPx"), std::nullopt);  // a literal stops at the NUL
    EXPECT_EQ(icon_mime_type(std::string("RIFF\0\0\0\0WEBPVP8", 15)), std::optional<std::string_view>("image/webp"));
    EXPECT_EQ(icon_mime_type(std::string("RIFF\0\0\0\0WEBP", 12)), std::optional<std::string_view>("image/webp"));
    EXPECT_EQ(icon_mime_type(std::string("RIFF\0\0\0\0WEB", 11)), std::nullopt);
    EXPECT_EQ(icon_mime_type(kJpeg), std::optional<std::string_view>("image/jpeg"));
    // An explicit length of 4 keeps the embedded NULs, which a plain literal would cut off.
    EXPECT_EQ(icon_mime_type(std::string("\0\0\1\0", 4)), std::optional<std::string_view>("image/x-icon"));
    EXPECT_EQ(icon_mime_type("<svg/>"), std::nullopt);
    // Three input bytes encode to exactly four base64 characters with no padding, so the URL ends
    // in "/9j/".
    EXPECT_EQ(icon_data_url("\xFF\xD8\xFF"), std::optional<std::string>("data:image/jpeg;base64,/9j/"));
}

// Root favicon.ico is tried before public/favicon.png. A candidate is skipped when its bytes are
// not an image or exceed kIconSizeLimit. Nothing found gives nullopt.
TEST_F(IconDetectionTest, TriesTheBaseNamesFirstThenTheExtensions) {
    write(project / "public/favicon.png", kPng);
    write(project / "favicon.ico", kJpeg);  // the content decides the type
    EXPECT_EQ(detect(), icon_data_url(kJpeg));
    write(project / "favicon.ico", "<svg/>");  // not an image: skipped
    EXPECT_EQ(detect(), icon_data_url(kPng));
    // The PNG header overwrites the first bytes, so the file stays exactly kIconSizeLimit + 1
    // bytes and is rejected on size alone. The root .ico is not an image, so nothing remains.
    write(project / "public/favicon.png", std::string(kIconSizeLimit + 1, 'x').replace(0, kPng.size(), kPng));
    EXPECT_EQ(detect(), std::nullopt);
    // At exactly kIconSizeLimit bytes the file is accepted: the limit is inclusive.
    write(project / "public/favicon.png", std::string(kIconSizeLimit, 'x').replace(0, kPng.size(), kPng));
    EXPECT_TRUE(detect());
    // A project folder that does not exist yields nullopt rather than an error.
    EXPECT_EQ(detect_project_icon((base / "gone").string()), std::nullopt);
}

TEST_F(IconDetectionTest, NeverReadsALinkThatLeadsOutOfTheProject) {
    write(outside / "logo.png", kPng);
    // The symlink lives inside the project, but its target is in the outside folder. It is refused
    // even though the target is a valid PNG.
    link(outside / "logo.png", project / "favicon.png");
    EXPECT_EQ(detect(), std::nullopt);
}

TEST_F(IconDetectionTest, FollowsTheIconLinksOfTheWebPages) {
    // Tag and attribute names match without regard to case, attributes may come in any order and
    // be split by newlines, and rel may hold several words. The expected list omits mask-icon,
    // apple-touch-icon-precomposed and the href inside the <linked> tag.
    EXPECT_EQ(icon_link_hrefs("<LINK REL='Shortcut ICON' HREF=\"/a.png\"><link rel=\"mask-icon\" href=\"b.png\">"
                              "<link rel=\"apple-touch-icon-precomposed\" href=\"c.png\"><linked rel=icon href='d'>"
                              "<link\nhref='e.png'\nrel='apple-touch-icon'>"),
              (std::vector<std::string>{"/a.png", "e.png"}));
    // Every href here is rejected or unresolvable. Absolute URLs, protocol-relative URLs, paths
    // climbing out with "..", and data URLs are not followed.
    write(project / "index.html",
          "<link rel=\"icon\" href=\"https://cdn/x.png\"><link rel=icon href=\"//cdn/y.png\">"
          "<link rel=\"icon\" href=\"../up.png\"><link rel=\"icon\" href=\"data:image/png;base64,AA==\">"
          "<link rel=\"icon\" href=\"/logo.png?v=3\">");
    write(outside / "up.png", kPng);
    // "/logo.png?v=3" must not match "logo.png.bak": a name that only starts the same is not a
    // hit.
    write(project / "public/logo.png.bak", kPng);
    EXPECT_EQ(detect(), std::nullopt);
    // Surrounding spaces, the query and the fragment are stripped before the href is resolved
    // against the project.
    write(project / "index.html", "<link rel=\"icon\" href=\" /img/brand.png?v=3#x \">");
    write(project / "img/brand.png", kPng);
    EXPECT_EQ(detect(), icon_data_url(kPng));
    // For a root-relative href, public/ is preferred over the project root.
    write(project / "public/img/brand.png", kJpeg);
    EXPECT_EQ(detect(), icon_data_url(kJpeg));
    fs::remove(project / "index.html");
    fs::remove_all(project / "public");
    fs::remove_all(project / "img");
    // The href is relative to src/index.html. With only assets/brand.png present, resolving
    // against the project root finds it.
    write(project / "src/index.html", "<link rel=\"icon\" href=\"assets/brand.png\">");
    write(project / "assets/brand.png", kPng);
    EXPECT_EQ(detect(), icon_data_url(kPng));
    // Once src/assets/brand.png exists, the path relative to the page's own folder wins over the
    // root-relative one.
    write(project / "src/assets/brand.png", kJpeg);
    EXPECT_EQ(detect(), icon_data_url(kJpeg));
}

// Import reads a user-picked file anywhere on disk and returns its data URL. It errors on
// oversize, an unknown kind, a directory, or a failed read. The read error carries the underlying
// reason after the fixed prefix.
TEST_F(IconDetectionTest, ImportChecksKindAndSize) {
    write(base / "pick.png", kPng);
    write(base / "big.png", std::string(kIconSizeLimit + 1, 'x').replace(0, kPng.size(), kPng));
    write(base / "pic.svg", "<svg/>");
    EXPECT_EQ(import_project_icon((base / "pick.png").string()).value(), *icon_data_url(kPng));
    EXPECT_EQ(import_project_icon((base / "big.png").string()).error(), "图片超过 256KB，请压缩后再试");
    EXPECT_EQ(import_project_icon((base / "pic.svg").string()).error(), "请选择 PNG、WebP、JPEG 或 ICO 图片");
    EXPECT_EQ(import_project_icon(base.string()).error(), "请选择图片文件");
    EXPECT_TRUE(import_project_icon((base / "gone.png").string()).error().starts_with("读取图标图片失败: "));
}

// Each test opens a database under base/data and keeps the shared handle, which every preference
// call takes.
class IconPreferencesTest : public testing::ProjectFolderTest {
protected:
    void SetUp() override {
        ProjectFolderTest::SetUp();
        auto opened = open_database(base / "data");
        ASSERT_TRUE(opened) << opened.error();
        db = *opened;
    }
    // Returns the raw stored JSON under kIconPreferencesKey, or "" when the read fails or nothing
    // is stored. It lets tests see data, such as images, that answers leave out.
    std::string stored() {
        auto conn = db->lock();
        auto v = read_json_setting(conn.get(), kIconPreferencesKey);
        return v && *v ? (*v)->dump() : "";
    }
    std::shared_ptr<Database> db;
};

// Drive-letter and UNC paths are lower-cased and converted to forward slashes. Other paths keep
// their case and only get slashes converted. Trailing separators are dropped. Blank paths and
// paths of 8193 characters are refused.
TEST_F(IconPreferencesTest, KeysLowerCaseOnlyDriveAndNetworkPaths) {
    struct Case {
        std::string path;
        std::string key;
    } cases[] = {
        {"C:\\Work\\App\\", "c:/work/app"}, {"c:/work/app", "c:/work/app"}, {"\\\\Server\\Share", "//server/share"},
        {"/home/U/App/", "/home/U/App"},    {"rel\\Dir", "rel/Dir"},         {"  ", "项目路径无效"},
        {std::string(8193, 'a'), "项目路径无效"},
    };
    for (const auto& c : cases) {
        auto k = normalize_icon_project_key(c.path);
        // Folding a key or its error into one string lets one table cover both outcomes.
        EXPECT_EQ(k ? *k : k.error(), c.key) << c.path;
    }
}

// Revisions come from one counter shared by all paths. /p/a gets 1 and /p/b gets 2, so the save of
// /p/a gets 3.
TEST_F(IconPreferencesTest, EnsureCreatesOnceAndSavesRefuseStaleRevisions) {
    auto first = ensure_project_icon_preference(*db, "/p/a");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->revision, 1u);
    EXPECT_EQ(first->color, default_icon_color("/p/a"));
    // A trailing slash normalizes to the same key, so no second entry is created and the revision
    // stays 1.
    EXPECT_EQ(ensure_project_icon_preference(*db, "/p/a/")->revision, 1u);
    EXPECT_EQ(ensure_project_icon_preference(*db, "/p/b")->revision, 2u);

    ProjectIconPreference choice;
    choice.color = 3;
    choice.mode = ProjectIconMode::Initials;
    choice.image = "data:image/png;base64,AA==";
    choice.revision = 1;
    // Two windows both hold revision 1 of /p/a: the first save wins, the second is refused.
    auto saved = save_project_icon_preference(*db, "/p/a", choice);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->path, "/p/a");
    EXPECT_EQ(saved->preference.revision, 3u);
    // The answer carries no image even though one was sent.
    EXPECT_FALSE(saved->preference.image);
    choice.color = 4;
    // The entry is now at revision 3, so revision 1 is stale. A conflict is reported by this fixed
    // code so callers can tell it from validation errors.
    EXPECT_EQ(save_project_icon_preference(*db, "/p/a", choice).error(), "PROJECT_ICON_CONFLICT");
    choice.revision = 0;
    // Revision 0 does not bypass the check for an existing entry.
    EXPECT_EQ(save_project_icon_preference(*db, "/p/a", choice).error(), "PROJECT_ICON_CONFLICT");
    // A path with no entry yet accepts revision 0.
    EXPECT_TRUE(save_project_icon_preference(*db, "/p/new", choice));
    // The refused saves left no trace: the color is still the winner's 3.
    EXPECT_EQ(ensure_project_icon_preference(*db, "/p/a")->color, 3u);
}

// Eight threads save from revision 1 at once. The check and the write must be one step, or more
// than one could win.
TEST_F(IconPreferencesTest, OfRacingSavesFromOneRevisionExactlyOneWins) {
    ASSERT_TRUE(ensure_project_icon_preference(*db, "/p/race"));
    std::atomic<int> won{0}, conflicts{0};
    std::vector<std::thread> windows;
    for (int i = 0; i < 8; ++i)
        windows.emplace_back([&, i] {
            ProjectIconPreference p;
            p.color = static_cast<std::uint8_t>(i);
            p.mode = ProjectIconMode::Initials;
            p.revision = 1;
            auto r = save_project_icon_preference(*db, "/p/race", p);
            if (r) ++won;
            else if (r.error() == "PROJECT_ICON_CONFLICT") ++conflicts;
        });
    for (auto& w : windows) w.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(conflicts.load(), 7);
    // Only one save landed, so the counter moved from 1 to 2.
    EXPECT_EQ(ensure_project_icon_preference(*db, "/p/race")->revision, 2u);
}

TEST_F(IconPreferencesTest, ValidatesEmojiAndImagesBeforeStoring) {
    auto with = [](ProjectIconMode mode, std::optional<std::string> emoji, std::optional<std::string> image) {
        ProjectIconPreference p;
        p.mode = mode;
        p.emoji = std::move(emoji);
        p.image = std::move(image);
        return p;
    };
    // Base64 body of kPng without the data-URL prefix, reused to build right and wrong headers.
    const std::string png64 = icon_data_url(kPng)->substr(std::string("data:image/png;base64,").size());
    // Cases in order. An emoji is trimmed, then rejected when missing, over 32 bytes, or holding a
    // control character. An image is rejected when missing, without a comma, or with a header type
    // that does not match its bytes. It is also rejected when truncated, when padding leaves
    // non-zero bits, or when it decodes to a non-image. 349593 characters decode to about 262194
    // bytes, above 262144. That size error wins even though the length is not a multiple of four
    // and there is no type, so size is checked before format.
    struct Case {
        ProjectIconPreference p;
        std::string error;  // empty: stored
    } cases[] = {
        {with(ProjectIconMode::Emoji, "  \U0001F600 ", std::nullopt), ""},
        {with(ProjectIconMode::Emoji, std::nullopt, std::nullopt), "请输入有效的 Emoji"},
        {with(ProjectIconMode::Emoji, std::string(33, 'x'), std::nullopt), "请输入有效的 Emoji"},
        {with(ProjectIconMode::Emoji, "a\tb", std::nullopt), "请输入有效的 Emoji"},
        {with(ProjectIconMode::Image, std::nullopt, std::nullopt), "请选择图片"},
        {with(ProjectIconMode::Image, std::nullopt, "no comma"), "图标图片格式无效"},
        {with(ProjectIconMode::Image, std::nullopt, "data:image/png;base64," + png64), ""},
        {with(ProjectIconMode::Image, std::nullopt, "data:image/jpeg;base64," + png64), "图标图片格式无效"},
        {with(ProjectIconMode::Image, std::nullopt, "data:image/png;base64," + png64.substr(0, png64.size() - 1)),
         "图标图片格式无效"},
        {with(ProjectIconMode::Image, std::nullopt, "data:image/png;base64,AB=="), "图标图片格式无效"},  // bits left over
        {with(ProjectIconMode::Image, std::nullopt, "data:image/png;base64,PHN2Zz4="), "请选择 PNG、WebP、JPEG 或 ICO 图片"},
        {with(ProjectIconMode::Image, std::nullopt, "data:," + std::string(349593, 'A')), "图片超过 256KB，请压缩后再试"},
    };
    // Each case uses its own path so no earlier save makes a later one stale.
    int n = 0;
    for (auto& c : cases) {
        // A valid color is set so that only the emoji or image check can fail.
        c.p.color = 1;
        auto path = "/p/" + std::to_string(n++);
        auto r = save_project_icon_preference(*db, path, c.p);
        EXPECT_EQ(r ? "" : r.error(), c.error) << path;
        if (r && c.p.mode == ProjectIconMode::Emoji) {
            EXPECT_EQ(r->preference.emoji, std::optional<std::string>("\U0001F600"));
        }
    }
    ProjectIconPreference bad_color;
    // Colors run 0 to 11, so 12 is refused.
    bad_color.color = 12;
    EXPECT_EQ(save_project_icon_preference(*db, "/p/x", bad_color).error(), "图标颜色无效");
    EXPECT_EQ(decode_base64_strict("YWI="), std::optional<std::string>("ab"));
    // Padding may only appear at the end.
    EXPECT_EQ(decode_base64_strict("YW=I"), std::nullopt);
}

// The old color map is applied once. Later loads with new entries leave storage untouched.
TEST_F(IconPreferencesTest, MigratesLegacyColoursOnceAndAnswersWithoutImages) {
    ProjectIconPreference image;
    image.mode = ProjectIconMode::Image;
    image.image = *icon_data_url(kPng);
    ASSERT_TRUE(save_project_icon_preference(*db, "/p/kept", image));

    // One bad color among the legacy entries refuses the whole map.
    EXPECT_EQ(load_project_icon_preferences(*db, {{"/p/a", 2}, {"/p/b", 6}}).error(), "旧项目图标颜色无效");
    // An empty legacy map reports no migration.
    EXPECT_FALSE(load_project_icon_preferences(*db, {})->migrated);

    auto loaded = load_project_icon_preferences(*db, {{"/p/a", 2}, {"/p/kept", 5}});
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->migrated);
    // A path without an entry takes its legacy color. It gets revision 2 because /p/kept already
    // took 1.
    EXPECT_EQ(loaded->preferences.at("/p/a").color, 2u);
    EXPECT_EQ(loaded->preferences.at("/p/a").revision, 2u);
    // A path that already has an entry keeps it. The legacy color 5 does not override the stored
    // image mode.
    EXPECT_EQ(loaded->preferences.at("/p/kept").mode, ProjectIconMode::Image);
    EXPECT_FALSE(loaded->preferences.at("/p/kept").image);
    EXPECT_NE(stored().find("base64"), std::string::npos);  // the stored entry keeps its image
    const auto before = stored();
    // After the first migration, later legacy maps are ignored: /p/c is not added.
    EXPECT_EQ(load_project_icon_preferences(*db, {{"/p/c", 1}})->preferences.count("/p/c"), 0u);
    EXPECT_EQ(stored(), before);
    // The JSON form has no emoji or image keys when they are unset. A migrated entry has mode
    // "auto".
    EXPECT_EQ(write_json_of(loaded->preferences.at("/p/a")).dump(), R"({"color":2,"mode":"auto","revision":2})");
}

TEST(IconColour, FnvOverUtf16UnitsPicksOneOfTwelve) {
    // FNV-1a of the single unit 'a': 0xE40C292C; folded: 0xE40C292C ^ 0xE40C = 0xE40CCD20 → % 12.
    EXPECT_EQ(default_icon_color("a"), static_cast<std::uint8_t>(0xE40CCD20u % 12));
    // A character outside the basic plane becomes two UTF-16 units, and the result is still one of
    // the twelve colors.
    EXPECT_LT(default_icon_color("/p/\U0001F600"), 12);
}

}  // namespace
}  // namespace mivora
