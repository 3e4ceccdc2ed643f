/*
 * Tests parse_ssh_config_file, which reads one ssh config file into a shared SshConfigScan. It
 * collects plain Host aliases and follows Include lines, with token expansion and globs relative
 * to the given base folder. It records visited files so cycles and repeats are read once. Depth,
 * file count, size, quoting and encoding errors come back as messages naming the file and the
 * cause. Each test builds its files in a fresh temporary home with a fixed environment lookup.
 */
#include "features/remote/ssh_config_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace mivora {
namespace {
namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
    // Missing folders are created first; binary mode keeps CRLF and other bytes exactly as given.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Each Pass wraps one scan over a temporary home; aliases and visited_files accumulate across
// calls on the same Pass.
struct Pass {
    testing::TempDir dir;
    SshConfigScan scan;
    fs::path ssh() const { return dir.path() / ".ssh"; }
    Pass() {
        scan.home = dir.path();
        // USER and CONF are the only variables the lookup knows; every other name is unset.
        scan.environment = [](std::string_view name) -> std::optional<std::string> {
            if (name == "USER") return std::string("alice");
            if (name == "CONF") return std::string("named");
            return std::nullopt;
        };
    }
    // Reads the file as a root at depth 0, with ~/.ssh as the base for relative Include paths.
    Unit read(const fs::path& file) { return parse_ssh_config_file(scan, file, ssh(), 0); }
    std::vector<std::string> aliases() const {
        std::vector<std::string> out;
        for (const auto& a : scan.aliases) out.push_back(a.alias);
        return out;
    }
};

using List = std::vector<std::string>;

TEST(SshConfigReader, HostLinesGiveOnlyPlainNames) {
    // Keywords match case-insensitively and may use "=". Wildcard names are dropped, and a negated
    // pattern removes the names it matches, so "!gw-*" leaves neither gw-1 nor gw-2. Quotes group
    // words and join adjacent text, and a backslash joins words before a space but stays literal
    // before a letter. An empty quoted word is skipped, a quoted # is not a comment, and a repeat
    // is dropped only when its case matches too.
    struct Case {
        const char* text;
        List expected;
    } cases[] = {
        {"HOST upper\n", {"upper"}},
        {"Host=eq\n", {"eq"}},
        {"Host = spaced\n", {"spaced"}},
        {"   Host   lead  # comment here\n", {"lead"}},
        {"HostName not-an-alias\n", {}},
        {"Host alpha beta *.corp !beta\n", {"alpha"}},
        {"Host gw-1 gw-2 !gw-*\n", {}},
        {"Host \"two words\"\n", {"two words"}},
        {"Host joined\\ words\n", {"joined words"}},
        {"Host back\\slash\n", {"back\\slash"}},
        {"Host a\"b c\"d\n", {"ab cd"}},
        {"Host \"\" x\n", {"x"}},
        {"Host q\"#in\"side\n", {"q#inside"}},
        {"\xEF\xBB\xBFHost bom\r\nHost crlf\r\n", {"bom", "crlf"}},
        {"Host Dup dup Dup\n", {"Dup", "dup"}},
        {"Match host x\n  Host inmatch\n", {"inmatch"}},
        {"Host last-line-no-break", {"last-line-no-break"}},
    };
    for (const auto& c : cases) {
        Pass pass;
        write(pass.ssh() / "config", c.text);
        // An empty expected list still requires the read to succeed.
        ASSERT_TRUE(pass.read(pass.ssh() / "config")) << c.text;
        EXPECT_EQ(pass.aliases(), c.expected) << c.text;
    }
}

TEST(SshConfigReader, FileErrorsNameTheFileAndTheCause) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"\n# c\n\nHost \"open\n", "invalid quoting on line 4"},
        {std::string("\xFF\xFEH\0o\0s\0t\0", 10), "expected UTF-8 configuration"},
        {std::string(kSshConfigMaxFileBytes + 1, '#'), "configuration exceeds 1 MiB"},
    };
    for (const auto& c : cases) {
        Pass pass;
        auto file = pass.ssh() / "config";
        write(file, c.text);
        auto read = pass.read(file);
        ASSERT_FALSE(read);
        // Errors take the form "remote_ssh_config_read_failed: <path> (<cause>)".
        EXPECT_EQ(read.error(), "remote_ssh_config_read_failed: " + file.string() + " (" + c.message + ")");
    }
    Pass exact;
    std::string body = "Host edge\n";
    // Padding brings the file to exactly kSshConfigMaxFileBytes, which is accepted, and its Host
    // line is still read.
    body += std::string(kSshConfigMaxFileBytes - body.size(), '#');
    write(exact.ssh() / "config", body);
    ASSERT_TRUE(exact.read(exact.ssh() / "config"));
    EXPECT_EQ(exact.aliases(), List{"edge"});
}

TEST(SshConfigReader, MissingFilesAndCyclesAreNoErrors) {
    Pass pass;
    // A missing root file reads successfully with nothing collected.
    EXPECT_TRUE(pass.read(pass.ssh() / "config"));
    // config includes itself, other includes config back through ~, and the glob matches nothing;
    // none of these is an error.
    write(pass.ssh() / "config", "Host a\nInclude config\nInclude other\nInclude missing.d/*.conf\n");
    write(pass.ssh() / "other", "Host b\nInclude ~/.ssh/config\n");
    ASSERT_TRUE(pass.read(pass.ssh() / "config"));
    EXPECT_EQ(pass.aliases(), (List{"a", "b"}));
    // Each file is visited once, so the cycle stops after config and other.
    EXPECT_EQ(pass.scan.visited_files.size(), 2u);
}

TEST(SshConfigReader, IncludeChainStopsBelowSeventeenLevels) {
    // f0 includes f1 and so on. With 17 files the deepest is f16 at depth 16, which succeeds; an
    // 18th file, f17 at depth 17, is refused and named in the error.
    for (int files : {17, 18}) {
        Pass pass;
        for (int i = 0; i < files; ++i) {
            std::string text = "Host h" + std::to_string(i) + "\n";
            if (i + 1 < files) text += "Include f" + std::to_string(i + 1) + "\n";
            write(pass.ssh() / ("f" + std::to_string(i)), text);
        }
        auto read = pass.read(pass.ssh() / "f0");
        if (files == 17) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(pass.aliases().size(), 17u);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), ssh_config_read_error(pass.ssh() / "f17", "Include nesting/file limit exceeded"));
        }
    }
}

TEST(SshConfigReader, FileCountBoundsThePass) {
    // The root plus 255 included files makes 256 visited files and succeeds. With 256 included,
    // f1000 through f1255, the error names f1255, the 257th file.
    for (int included : {255, 256}) {
        Pass pass;
        for (int i = 0; i < included; ++i) write(pass.ssh() / "d" / ("f" + std::to_string(1000 + i)), "Host x\n");
        write(pass.ssh() / "config", "Include d/f1*\n");
        auto read = pass.read(pass.ssh() / "config");
        if (included == 255) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(pass.scan.visited_files.size(), 256u);
            // The system root of the same pass no longer fits.
            write(pass.dir.path() / "system", "Host s\n");
            // This second root shares the scan, so the files counted by the first pass still count
            // against the limit.
            auto system = parse_ssh_config_file(pass.scan, pass.dir.path() / "system", pass.dir.path(), 0);
            ASSERT_FALSE(system);
            EXPECT_NE(system.error().find("Include nesting/file limit exceeded"), std::string::npos);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(),
                      ssh_config_read_error(pass.ssh() / "d" / "f1255", "Include nesting/file limit exceeded"));
        }
    }
}

TEST(SshConfigReader, WildcardMatchesAreBoundedBeforeAnyIsRead) {
    Pass pass;
    // 257 matches exceed the Include limit before any file is opened, so the error names the
    // pattern itself and no alias is collected.
    for (int i = 0; i < 257; ++i) write(pass.ssh() / "many" / ("c" + std::to_string(i)), "Host never\n");
    write(pass.ssh() / "config", "Include many/c*\n");
    auto read = pass.read(pass.ssh() / "config");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ssh_config_read_error(pass.ssh() / "many" / "c*", "Include file limit exceeded"));
    EXPECT_TRUE(pass.aliases().empty());

    write(pass.ssh() / "bad", "Include [oops\n");
    Pass other;
    // An unclosed bracket makes the glob invalid, and the error names the pattern joined to the
    // base folder.
    write(other.ssh() / "config", "Include x/[oops\n");
    auto glob = other.read(other.ssh() / "config");
    ASSERT_FALSE(glob);
    EXPECT_EQ(glob.error(), ssh_config_read_error(other.ssh() / "x" / "[oops", "invalid Include glob"));
}

TEST(SshConfigReader, IncludeArgumentsExpandTokensAndResolveAgainstTheRootBase) {
    Pass pass;
    write(pass.ssh() / "config.d" / "b.conf", "Host from-b\n");
    write(pass.ssh() / "config.d" / "a.conf", "Host from-a\nInclude sub/rel\n");
    write(pass.ssh() / "config.d" / "B.CONF", "Host upper-case-file\n");
    write(pass.ssh() / "sub" / "rel", "Host relative-to-root\n");
    write(pass.ssh() / "config.d" / "sub" / "rel", "Host wrong-folder\n");
    write(pass.ssh() / "%d", "Host literal-percent-d\n");
    write(pass.ssh() / "alice.conf", "Host by-user\n");
    write(pass.ssh() / "named.conf", "Host by-env\n");
    write(pass.dir.path() / "home.conf", "Host by-home\n");
    write(pass.ssh() / "config",
          "Include config.d/*.conf\n"
          "Include ${UNSET}.conf %x.conf\n"
          "Include %%d\n"
          "Include %u.conf ${CONF}.conf\n"
          "Include ~/home.conf\n"
          "Include %d/home.conf\n");
    ASSERT_TRUE(pass.read(pass.ssh() / "config"));
    // Linux matches Include globs case-sensitively: B.CONF is not a *.conf file.
    EXPECT_EQ(pass.aliases(),
              (List{"from-a", "relative-to-root", "from-b", "literal-percent-d", "by-user", "by-env", "by-home"}));
    // The first alias records the file it came from, a.conf, not the root config.
    EXPECT_EQ(pass.scan.aliases[0].config_file, (pass.ssh() / "config.d" / "a.conf").string());
}

TEST(SshConfigReader, UnreadableFileIsAReadError) {
    // chmod 0 does not stop root from reading, so for root this check could not fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file; the access check cannot fail";
    Pass pass;
    write(pass.ssh() / "config", "Host hidden\n");
    ::chmod((pass.ssh() / "config").c_str(), 0);
    auto read = pass.read(pass.ssh() / "config");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ssh_config_read_error(pass.ssh() / "config", "Permission denied"));
}

}  // namespace
}  // namespace mivora
