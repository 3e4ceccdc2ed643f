/*
 * Checks marketplace skill detail against a loopback TLS server standing in for the market host,
 * with every marketplace endpoint redirected to it. The fixture maps request targets to canned
 * responses, counts every request, and clears both the detail and tree caches before and after
 * each test. A proven detail takes three requests: the HEAD commit, the recursive tree at that
 * commit, and SKILL.md at that commit. Its blob id is checked against the tree, and link modes are
 * refused. A bad commit id falls back to an unproven HEAD preview.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "features/skill_marketplace/marketplace_detail.hpp"
#include "features/skill_marketplace/fake_market_host.hpp"
#include "support/loopback_tls.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

using testing::CannedResponse;
using testing::LoopbackTlsServer;
using testing::SeenRequest;

// Forty lowercase hex digits have the shape of a commit id, so the proven path is taken.
const std::string kCommit(40, 'a');
const std::string kSkillMd = "---\nname: pdf\ndescription: Reads PDFs\n---\n# PDF\n";

// Computes the reference blob id with the git command-line tool on a temporary file, so this needs
// git on PATH; the trailing newline is stripped.
std::string git_hash_object(const std::string& text) {
    testing::TempDir dir;
    auto file = dir.path() / "blob";
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    FILE* p = ::popen(("git hash-object " + file.string()).c_str(), "r");
    char out[64] = {};
    std::fgets(out, sizeof out, p);
    ::pclose(p);
    std::string id(out);
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id;
}

class SkillDetail : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<LoopbackTlsServer>([this](const SeenRequest& r) { return route(r); }, "127.0.0.2",
                                                      "market.test");
        ASSERT_TRUE(server_->ok());
        testing::redirect_marketplace(testing::marketplace_redirection(*server_));
        // Clearing the caches keeps earlier tests' results from answering this test's requests.
        skill_detail_cache().clear();
        repository_tree_cache().clear();
        // The tree gives SKILL.md the real blob id of kSkillMd, so the integrity check passes by
        // default.
        serve_tree(kCommit, git_hash_object(kSkillMd));
        routes_["/octo/tools/" + kCommit + "/skills/pdf/SKILL.md"] = {200, {}, kSkillMd};
    }
    void TearDown() override {
        testing::undo_marketplace_redirect();
        skill_detail_cache().clear();
        repository_tree_cache().clear();
    }
    // run_mode lets a test turn scripts/run.py into a link entry (120000) instead of an executable
    // file.
    void serve_tree(const std::string& commit, const std::string& blob, const std::string& run_mode = "100755") {
        // Routes are read on the server's thread while tests change them, hence the lock here and
        // in route().
        std::lock_guard lock(mutex_);
        routes_["/repos/octo/tools/commits/HEAD"] = {200, {}, R"({"sha":")" + commit + R"("})"};
        routes_["/repos/octo/tools/git/trees/" + commit + "?recursive=1"] = {
            200, {}, R"({"truncated":false,"tree":[
                {"path":"README.md","mode":"100644","type":"blob","sha":"0000000000000000000000000000000000000000","size":3},
                {"path":"skills","mode":"040000","type":"tree","sha":"1111111111111111111111111111111111111111"},
                {"path":"skills/pdf/SKILL.md","mode":"100644","type":"blob","sha":")" + blob + R"(","size":)" +
                         std::to_string(kSkillMd.size()) + R"(},
                {"path":"skills/pdf/scripts/run.py","mode":")" + run_mode + R"(","type":"blob","sha":"2222222222222222222222222222222222222222","size":10}]})"};
    }
    // Every request is counted, including those for unknown targets, which get a 404.
    CannedResponse route(const SeenRequest& r) {
        std::lock_guard lock(mutex_);
        ++count_;
        auto it = routes_.find(r.target);
        return it == routes_.end() ? CannedResponse{404, {}, "no"} : it->second;
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // The skill's description and name in the result come from SKILL.md, not from the "old" values
    // passed here.
    Result<MarketDetail> detail(bool refresh = false) {
        auto client = build_marketplace_http_client(http::HttpClientBuilder());
        EXPECT_TRUE(client);
        return get_marketplace_skill_detail(*client, MarketSkill{"octo/tools", "pdf", "old", "old", 3}, refresh);
    }

    std::unique_ptr<LoopbackTlsServer> server_;
    std::mutex mutex_;
    std::map<std::string, CannedResponse> routes_;
    int count_ = 0;
};

TEST(SkillDetailIds, BlobAndCommitIds) {
    // The empty text and the embedded NUL check that the byte length, not a C-string length, feeds
    // the hash.
    for (std::string text : {std::string(), kSkillMd, std::string("a\0b", 3)}) EXPECT_EQ(git_blob_id(text), git_hash_object(text));
    EXPECT_TRUE(is_commit_id(std::string(40, 'f')));
    // Both 40 and 64 lowercase hex digits are accepted; uppercase, wrong lengths and path-like
    // text are not.
    EXPECT_TRUE(is_commit_id(std::string(64, '0')));
    for (std::string bad : {std::string(40, 'F'), std::string(39, 'a'), std::string(41, 'a'), std::string("../../x"),
                            std::string(39, 'a') + "/"})
        EXPECT_FALSE(is_commit_id(bad)) << bad;
}

TEST(SkillDetailIds, ManifestLimits) {
    // Two limits: 256 entries pass and 257 fail; a file of 262,144 bytes passes and 262,145 fail.
    std::vector<TreeEntry> entries(256, TreeEntry{"a/SKILL.md", "100644", "blob", "", 1});
    EXPECT_TRUE(check_skill_manifest_limits(entries));
    entries.push_back(entries[0]);
    EXPECT_FALSE(check_skill_manifest_limits(entries));
    EXPECT_TRUE(check_skill_manifest_limits({TreeEntry{"SKILL.md", "100644", "blob", "", 262'144}}));
    EXPECT_FALSE(check_skill_manifest_limits({TreeEntry{"SKILL.md", "100644", "blob", "", 262'145}}));
}

TEST_F(SkillDetail, ProvenDetailCachedAndRefreshed) {
    auto first = detail();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->skill.name, "pdf");
    EXPECT_EQ(first->skill.description, "Reads PDFs");
    EXPECT_EQ(first->content, kSkillMd);
    // README.md lies outside skills/pdf and is left out; paths are relative to the skill folder.
    EXPECT_EQ(first->files, (std::vector<std::string>{"SKILL.md", "scripts/run.py"}));
    EXPECT_EQ(first->file_count, 2u);
    EXPECT_EQ(first->total_bytes, kSkillMd.size() + 10);
    EXPECT_EQ(first->source_url, "https://market.test/octo/tools/tree/" + kCommit + "/skills/pdf");
    EXPECT_FALSE(first->preview_only);

    const int before = count();
    ASSERT_TRUE(detail());
    // The second call is served from the cache with no request, while refresh bypasses it.
    EXPECT_EQ(count(), before);
    ASSERT_TRUE(detail(true));
    EXPECT_EQ(count(), before + 3);  // commit, tree and SKILL.md again
}

TEST_F(SkillDetail, WrongBlobLinksAndBadCommitIds) {
    std::string changed = kSkillMd;
    changed[5] = 'q';
    // The tree now names the hash of changed text while the server still sends kSkillMd, so the
    // ids differ.
    serve_tree(kCommit, git_hash_object(changed));
    EXPECT_EQ(detail().error(), "Skill resource failed integrity verification");

    serve_tree(kCommit, git_hash_object(kSkillMd), "120000");
    // refresh is needed so the cached tree is not reused; mode 120000 marks a link entry.
    EXPECT_EQ(detail(true).error(), "Skill contains unsupported resource links or submodules");

    // A commit id that is not one never names a path; the fallback preview answers, marked unproven.
    serve_tree("../../evil", git_hash_object(kSkillMd));
    {
        std::lock_guard lock(mutex_);
        // The fallback fetches SKILL.md by the HEAD path, never by the bad id.
        routes_["/octo/tools/HEAD/skills/pdf/SKILL.md"] = {200, {}, kSkillMd};
    }
    auto preview = detail(true);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_TRUE(preview->preview_only);
    EXPECT_TRUE(preview->files.empty());
    EXPECT_EQ(preview->total_bytes, kSkillMd.size());
    EXPECT_EQ(preview->source_url, "https://market.test/octo/tools/blob/HEAD/skills/pdf/SKILL.md");
    // No request target may contain the text of the bad commit id.
    for (const auto& request : server_->requests()) EXPECT_EQ(request.target.find("evil"), std::string::npos) << request.target;
}

}  // namespace
}  // namespace mivora
