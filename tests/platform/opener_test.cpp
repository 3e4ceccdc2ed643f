// Showing and opening paths: the file manager's D-Bus interface (a fake on a private bus) and the
// xdg-open fall-back (a recording script on a temporary PATH), each path handed on as one argument.
#include "platform/opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "features/file_manager_menu/file_manager_menu_commands.hpp"
#include "platform/desktop_test_support.hpp"
#include "support/temp_dir.hpp"

namespace mivora::platform {
namespace {

namespace fs = std::filesystem;
using testing::FakeBusService;
using testing::PrivateBus;
using testing::TempDir;
using testing::wait_until;

// Introspection data for the fake: three FileManager1 methods, each taking an array of strings and
// one string.
constexpr const char* kFileManagerXml = R"xml(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)xml";

// Records each call as its method name, a space and the parameters as text; with refuse set the
// handler also fills the error text, so the request fails after it has been recorded.
class FakeFileManager {
public:
    FakeFileManager(PrivateBus& bus, bool refuse) : refuse_(refuse) {
        worker_ = bus.connect();
        service_ = std::make_unique<FakeBusService>(
            worker_, kFileManagerBusName, "/org/freedesktop/FileManager1", kFileManagerXml,
            [this](const std::string& method, GVariant* parameters, std::string* error) -> GVariant* {
                // The tests poll calls() while requests arrive, so both sides go through mutex_.
                std::lock_guard lock(mutex_);
                calls_.push_back(method + " " + testing::variant_text(parameters));
                if (refuse_) *error = "no window";
                return nullptr;
            });
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    bool refuse_;
    std::shared_ptr<DBusWorker> worker_;
    std::unique_ptr<FakeBusService> service_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Puts a fake xdg-open in bin_, makes a folder and a file whose names need quoting, and sets the
// path to bin_ alone so no other xdg-open is reachable.
class OpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = tmp_.path() / "bin";
        fs::create_directories(bin_);
        const fs::path script = bin_ / "xdg-open";
        // Writes each argument and a NUL to args.tmp, then renames it to args, so a reader waiting
        // for args never sees it half written.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$(dirname \"$0\")/args.tmp\"\n"
                                 "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args\"\n";
        fs::permissions(script, fs::perms::owner_all);
        files_ = tmp_.path() / "files with spaces";
        fs::create_directories(files_);
        // Quotes, $( ) and backticks would change if any shell read the path, so an intact
        // argument shows it was passed on as is.
        file_ = files_ / "a \"quoted\" $(name) `x`.txt";
        std::ofstream(file_) << "x";
        context_.path_value = bin_.string();
    }

    // The arguments the fake xdg-open got, once it ran.
    std::optional<std::vector<std::string>> xdg_open_args() {
        const fs::path recorded = bin_ / "args";
        if (!wait_until([&] { return fs::exists(recorded); })) return std::nullopt;
        std::ifstream in(recorded, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::string> args;
        std::size_t start = 0;
        // Splits on NUL: the bytes a\0b\0 give {a, b}.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (bytes[i] == '\0') {
                args.push_back(bytes.substr(start, i - start));
                start = i + 1;
            }
        return args;
    }

    TempDir tmp_;
    fs::path bin_, files_, file_;
    OpenerContext context_;
};

TEST_F(OpenerTest, WithoutAFileManagerServiceXdgOpenGetsTheFolderAsOneArgument) {
    ASSERT_TRUE(open_in_explorer_with(context_, file_.string()));
    EXPECT_EQ(xdg_open_args(), std::vector<std::string>{files_.string()});
    // Makes the next xdg_open_args() wait for the second run instead of reading the first run's
    // record.
    fs::remove(bin_ / "args");

    ASSERT_TRUE(open_in_explorer_with(context_, files_.string()));
    EXPECT_EQ(xdg_open_args(), std::vector<std::string>{files_.string()});
}

TEST_F(OpenerTest, TheAssociatedApplicationGetsTheFileItself) {
    // Trimmed of Unicode blanks first; a link is resolved to what it names.
    const fs::path link = tmp_.path() / "link";
    fs::create_symlink(file_, link);
    // U+3000 and U+00A0 around the link and a newline at its end are trimmed, and the link gives
    // way to its target.
    ASSERT_TRUE(open_in_associated_application_with(context_, "\u3000 " + link.string() + "\u00a0\n"));
    EXPECT_EQ(xdg_open_args(), std::vector<std::string>{file_.string()});
}

TEST_F(OpenerTest, MissingPathsAndMissingProgramsAreRefusedWithTheirTexts) {
    struct Case {
        std::string path;
        std::string explorer_error;
        std::string associated_error;
    };
    const std::string missing_program = "No such file or directory (os error 2)";
    const Case cases[] = {
        {"   \t ", "目标路径不存在", "目标路径不存在"},
        {"", "目标路径不存在", "目标路径不存在"},
        {(tmp_.path() / "nothing here").string(), "目标路径不存在", "目标路径不存在"},
        {file_.string(), "打开文件管理器失败: " + missing_program, "使用关联应用打开失败: " + missing_program},
    };
    // A path naming a folder that is never created, and no bus: blank, empty and missing paths
    // fail with the same text, and the existing file fails because no xdg-open is found.
    OpenerContext bare;
    bare.path_value = (tmp_.path() / "empty-bin").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto shown = open_in_explorer_with(bare, c.path);
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error(), c.explorer_error);
        auto opened = open_in_associated_application_with(bare, c.path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.associated_error);
    }
}

TEST_F(OpenerTest, TheFileManagerServiceShowsFilesSelectedAndOpensFolders) {
    PrivateBus bus;
    if (!bus.ok()) GTEST_SKIP() << bus.error();
    FakeFileManager manager(bus, /*refuse=*/false);
    context_.bus = bus.connect();

    ASSERT_TRUE(open_in_explorer_with(context_, file_.string()));
    ASSERT_TRUE(open_in_explorer_with(context_, files_.string()));
    // Requests reach the fake asynchronously, so wait until both are recorded.
    ASSERT_TRUE(wait_until([&] { return manager.calls().size() == 2; }));
    const auto calls = manager.calls();
    // A file goes to ShowItems and a folder to ShowFolders, each as a one-element array of its
    // file URI and an empty string.
    EXPECT_EQ(calls[0], "ShowItems (['" + file_uri(file_) + "'], '')");
    EXPECT_EQ(calls[1], "ShowFolders (['" + file_uri(files_) + "'], '')");
    // The space and double quotes of the file name are percent-encoded in the URI.
    EXPECT_NE(file_uri(file_).find("%20%22quoted%22"), std::string::npos) << file_uri(file_);
    // With the service answering, xdg-open never ran.
    EXPECT_FALSE(fs::exists(bin_ / "args"));
}

TEST_F(OpenerTest, AFileManagerThatRefusesLeavesItToXdgOpen) {
    PrivateBus bus;
    if (!bus.ok()) GTEST_SKIP() << bus.error();
    FakeFileManager manager(bus, /*refuse=*/true);
    context_.bus = bus.connect();
    ASSERT_TRUE(open_in_explorer_with(context_, file_.string()));
    EXPECT_EQ(xdg_open_args(), std::vector<std::string>{files_.string()});
    // The refused request was made once and not retried before xdg-open got the folder.
    EXPECT_EQ(manager.calls().size(), 1u);
}

}  // namespace
}  // namespace mivora::platform
