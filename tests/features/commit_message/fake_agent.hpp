#pragma once
// Fake agent programs for the agent text run: small shell scripts that record their argument
// vector (one NUL-terminated element each), their standard input and their working folder, then
// behave as the script's body says.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "features/git/git_test_repo.hpp"
#include "support/temp_dir.hpp"

namespace mivora::testing {

class FakeAgent {
public:
    // `body` is shell run after the recording, e.g. "echo answer" or "echo 'rate limit reached' >&2; exit 1".
    explicit FakeAgent(const std::string& body, const std::string& name = "agent") {
        root_ = std::filesystem::canonical(dir_.path());
        program_ = root_ / name;
        git::testing::write_file(program_, "#!/bin/sh\n"
                                           "printf '%s\\0' \"$@\" > '" + (root_ / "argv").string() + "'\n"
                                           "pwd > '" + (root_ / "cwd").string() + "'\n"
                                           "echo run >> '" + (root_ / "runs").string() + "'\n"
                                           "cat > '" + (root_ / "stdin").string() + "'\n" + body + "\n");
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    }
    std::string path() const { return program_.string(); }
    const std::filesystem::path& root() const { return root_; }
    std::vector<std::string> argv() const {
        std::vector<std::string> out;
        const std::string raw = git::testing::read_file(root_ / "argv");
        std::size_t start = 0;
        for (std::size_t i = 0; i < raw.size(); ++i)
            if (raw[i] == '\0') {
                out.push_back(raw.substr(start, i - start));
                start = i + 1;
            }
        return out;
    }
    std::string stdin_text() const { return git::testing::read_file(root_ / "stdin"); }
    std::string cwd() const {
        std::string text = git::testing::read_file(root_ / "cwd");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    int runs() const {
        const std::string text = git::testing::read_file(root_ / "runs");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

private:
    TempDir dir_;
    std::filesystem::path root_;
    std::filesystem::path program_;
};

}  // namespace mivora::testing
