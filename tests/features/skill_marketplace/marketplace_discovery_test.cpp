/*
 * Drives the skill-detail lookup against a loopback TLS server that poses as docs.market.test and
 * serves canned discovery indexes and SKILL.md files by request target. Each test rewrites the
 * routes between calls to detail(), so one fixture covers the proven path, the integrity and
 * digest failures, the second index path and the refusal of private addresses. The handler runs on
 * the server's side, so the route table and the log of requested targets are shared under one
 * mutex.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "core/sha256.hpp"
#include "features/skill_marketplace/marketplace_detail.hpp"
#include "features/skill_marketplace/fake_market_host.hpp"
#include "support/loopback_tls.hpp"

namespace mivora {
namespace {

using testing::CannedResponse;
using testing::LoopbackTlsServer;
using testing::SeenRequest;

const std::string kSkillMd = "---\nname: pdf\ndescription: Reads PDFs\n---\nbody\n";

class DiscoveryIndex : public ::testing::Test {
protected:
    void SetUp() override {
        // Unrouted targets answer 404, which is how a test leaves the first index path absent so
        // that the lookup falls to the second.
        server_ = std::make_unique<LoopbackTlsServer>(
            [this](const SeenRequest& r) {
                std::lock_guard lock(mutex_);
                seen_.push_back(r.target);
                auto it = routes_.find(r.target);
                return it == routes_.end() ? CannedResponse{404, {}, "no"} : it->second;
            },
            "127.0.0.2", "docs.market.test");
        ASSERT_TRUE(server_->ok());
        auto redirection = testing::marketplace_redirection(*server_, "docs.market.test");
        // schema_index below points its $schema at schema.market.test, so that host is added to
        // the redirection next to the server's own name.
        redirection.addresses["marketplace.schema"] = {"schema.market.test"};
        testing::redirect_marketplace(std::move(redirection));
        // Clearing the detail cache at both ends keeps one test's stored result from answering the
        // next test.
        skill_detail_cache().clear();
    }
    void TearDown() override {
        testing::undo_marketplace_redirect();
        skill_detail_cache().clear();
    }
    void route(std::string path, CannedResponse response) {
        std::lock_guard lock(mutex_);
        routes_[std::move(path)] = std::move(response);
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    Result<MarketDetail> detail() {
        auto client = build_marketplace_http_client(http::HttpClientBuilder());
        return get_marketplace_skill_detail(*client, MarketSkill{"docs.market.test", "pdf", "", "", {}}, true);
    }
    // Builds an index with one pdf entry whose url is /files/pdf.md and whose digest is the text
    // passed in, so a test controls only the digest.
    std::string schema_index(const std::string& digest) {
        return R"({"$schema":"https://schema.market.test/discovery/0.2.0/schema.json","skills":[
            {"name":"pdf","type":"skill-md","url":"/files/pdf.md","digest":")" + digest + R"("}]})";
    }

    std::unique_ptr<LoopbackTlsServer> server_;
    std::mutex mutex_;
    std::map<std::string, CannedResponse> routes_;
    std::vector<std::string> seen_;
};

TEST_F(DiscoveryIndex, DigestProvesTheSkillMd) {
    // The digest is "sha256:" plus 64 hex digits; the loop upper-cases only from index 7, past the
    // prefix, so a proven detail shows the hex is matched without regard to case.
    std::string digest = "sha256:" + sha256_hex_of({kSkillMd});
    std::string upper = digest;
    for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    route("/.well-known/agent-skills/index.json", {200, {}, schema_index(upper)});
    route("/files/pdf.md", {200, {}, kSkillMd});
    auto proven = detail();
    ASSERT_TRUE(proven) << proven.error();
    EXPECT_FALSE(proven->preview_only);
    EXPECT_EQ(proven->files, std::vector<std::string>{"SKILL.md"});
    EXPECT_EQ(proven->skill.description, "Reads PDFs");
    EXPECT_EQ(proven->source_url, "https://docs.market.test/files/pdf.md");

    // One byte appended to the served file makes its hash differ from the indexed digest.
    route("/files/pdf.md", {200, {}, kSkillMd + "!"});
    EXPECT_EQ(detail().error(), "Skill preview failed integrity verification");
    // Dropping the last hex digit leaves 63, which is reported as a malformed digest rather than
    // as a mismatch.
    route("/.well-known/agent-skills/index.json", {200, {}, schema_index(digest.substr(0, digest.size() - 1))});
    EXPECT_EQ(detail().error(), "Invalid skill digest");
    // With schema version 0.3.0 and an entry holding only a name, the lookup reports the preview
    // as unavailable rather than a specific fault.
    route("/.well-known/agent-skills/index.json",
          {200, {}, R"({"$schema":"https://schema.market.test/discovery/0.3.0/schema.json","skills":[{"name":"pdf"}]})"});
    EXPECT_EQ(detail().error(), "marketplace_preview_unavailable");
}

TEST_F(DiscoveryIndex, SecondPathAndDigestlessPreview) {
    // Only the second index path is routed; the first answers 404.
    route("/.well-known/skills/index.json",
          {200, {}, R"({"skills":[{"name":"pdf","files":["skill.md","scripts/run.py"]}]})"});
    // The skill text is read from /.well-known/skills/pdf/ plus the listed skill.md;
    // scripts/run.py is never routed, yet total_bytes equals the SKILL.md length alone.
    route("/.well-known/skills/pdf/skill.md", {200, {}, kSkillMd});
    auto preview = detail();
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_TRUE(preview->preview_only);  // no digest: nothing proves the text
    EXPECT_EQ(preview->files, (std::vector<std::string>{"skill.md", "scripts/run.py"}));
    EXPECT_EQ(preview->file_count, 2u);
    EXPECT_EQ(preview->total_bytes, kSkillMd.size());

    // A listed file that climbs out of the skill folder fails the whole lookup with the resource
    // path error.
    route("/.well-known/skills/index.json", {200, {}, R"({"skills":[{"name":"pdf","files":["../x"]}]})"});
    EXPECT_EQ(detail().error(), "Unsupported skill resource path: ../x");

    // A 200 answer whose body has no skills array is reported as an invalid index.
    route("/.well-known/agent-skills/index.json", {200, {}, R"({"other":1})"});
    // Counting logged targets around one call shows how many paths it tried.
    auto before = seen().size();
    EXPECT_EQ(detail().error(), "Invalid skill index");
    EXPECT_EQ(seen().size(), before + 1);  // the second path is not asked
}

TEST_F(DiscoveryIndex, PrivateSiteIsRefused) {
    set_marketplace_test_admitted_blocks({});
    route("/.well-known/agent-skills/index.json", {200, {}, schema_index("sha256:" + sha256_hex_of({kSkillMd}))});
    auto refused = detail();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Skill preview must resolve only to public addresses"), std::string::npos) << refused.error();
    // The refusal comes before any connection, so the server logs no target.
    EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace mivora
