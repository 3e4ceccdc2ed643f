/*
 * Resolves a marketplace skill reference to a MarketDetail holding its SKILL.md text, file list
 * and source link. An owner/name repository loads the HEAD commit's recursive tree, which is
 * cached per repository. The code finds the folder whose SKILL.md matches the slug, checks that
 * file against the tree's blob id and lists the folder's files under size, count and path rules.
 * Network-like failures fall back to an unverified preview fetched from candidate paths at HEAD. A
 * bare host goes through its well-known discovery index instead. Successful details are cached by
 * repository and slug.
 */
#include "features/skill_marketplace/marketplace_detail.hpp"

#include <git2.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/sha256.hpp"
#include "core/utf8_text.hpp"
#include "features/skills/skill_frontmatter.hpp"

namespace mivora {

namespace {

// Byte caps: 20 MiB per API response, 256 KiB per SKILL.md, 20 MiB across SKILL.md candidates, and
// for the listed skill 5 MiB per file, 50 MiB in total and 1024 files.
constexpr std::size_t kApiLimit = 20 * 1024 * 1024;
constexpr std::size_t kSkillFileLimit = 262'144;
constexpr std::uint64_t kManifestTotal = 20'971'520;
constexpr std::uint64_t kFileLimit = 5'242'880;
constexpr std::uint64_t kFolderTotal = 52'428'800;
constexpr std::size_t kMostFiles = 1024;

// Keeps RFC 3986 unreserved characters and escapes every other byte as uppercase %XX, so a space
// becomes "%20" and "/" becomes "%2F", and each part stays one path segment.
std::string percent_segment(std::string_view part) {
    std::string out;
    for (unsigned char c : part) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// `base` with the "/"-separated parts of each path appended, "." and ".." parts left out.
std::string append_path_segments(std::string base, const std::vector<std::string_view>& paths) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    for (auto path : paths) {
        std::size_t start = 0;
        // The <= bound lets the last part, which has no slash after it, be read once before the
        // npos break.
        while (start <= path.size()) {
            auto end = path.find('/', start);
            auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            if (!part.empty() && part != "." && part != "..") base += "/" + percent_segment(part);
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    return base;
}

// Turns a parse exception into a failure with the "Invalid service response" prefix, which
// fetch_fallback_skill_preview accepts as a reason to fall back.
Result<json> read_service_json(const std::string& body) {
    try {
        return json::parse(body);
    } catch (const std::exception& error) {
        return fail(fmt::format("Invalid service response: {}", error.what()));
    }
}

Result<RepositoryTree> load_repository_tree(const MarketplaceClient& client, const std::string& repository) {
    // The key is the repository plus "@HEAD", the same key a refresh removes, so one cached tree
    // serves every skill of that repository.
    const std::string key = repository + "@HEAD";
    if (auto cached = repository_tree_cache().fresh(key)) return *cached;
    const auto api = marketplace_endpoints().api_base;
    // The first request pins HEAD to a sha and the second fetches the tree at that sha, so every
    // later file URL uses the same commit.
    auto commit_url = parse_web_url(append_path_segments(api, {"repos", repository, "commits/HEAD"}));
    if (!commit_url) return fail(commit_url.error());
    auto commit_body = fetch_marketplace_resource(*commit_url, client, kApiLimit);
    if (!commit_body) return fail(commit_body.error());
    auto commit = read_service_json(*commit_body);
    if (!commit) return fail(commit.error());
    if (!commit->is_object() || !commit->contains("sha") || !(*commit)["sha"].is_string())
        return fail("Invalid service response: missing field `sha`");
    std::string sha = (*commit)["sha"].get<std::string>();
    // Only 40 or 64 lowercase hex characters pass, before the sha is placed in a URL.
    if (!is_commit_id(sha)) return fail("Invalid service response: the commit id is not one");
    auto tree_url = parse_web_url(append_path_segments(api, {"repos", repository, "git/trees", sha}) + "?recursive=1");
    if (!tree_url) return fail(tree_url.error());
    auto tree_body = fetch_marketplace_resource(*tree_url, client, kApiLimit);
    if (!tree_body) return fail(tree_body.error());
    auto tree = read_service_json(*tree_body);
    if (!tree) return fail(tree.error());
    if (!tree->is_object() || !tree->contains("tree") || !tree->contains("truncated") || !(*tree)["truncated"].is_boolean())
        return fail("Invalid service response: missing field `tree` or `truncated`");
    // Entries are parsed before the truncation flag is read, so a malformed list reports a
    // service-response failure rather than "too large".
    auto entries = read_json_as<std::vector<TreeEntry>>((*tree)["tree"]);
    if (!entries) return fail(fmt::format("Invalid service response: {}", entries.error()));
    // A truncated listing could hide files, so the tree is rejected instead of being used in part.
    if ((*tree)["truncated"].get<bool>()) return fail("Repository is too large to load its complete skill tree");
    RepositoryTree loaded{sha, std::move(*entries)};
    repository_tree_cache().store(key, loaded);
    return loaded;
}

// Regular files only, executable or not; symlinks, submodules and any other mode fail this check.
bool is_plain_blob(const TreeEntry& entry) {
    return entry.type == "blob" && (entry.mode == "100644" || entry.mode == "100755");
}

Result<std::string> fetch_verified_skill_file(const MarketplaceClient& client, const TreeEntry& entry,
                                              const std::string& commit, const std::string& repository) {
    if (auto checked = validate_skill_resource_path(entry.path); !checked) return fail(checked.error());
    // Path and declared size are checked from the tree listing before any download.
    if (!is_plain_blob(entry) || entry.size > kSkillFileLimit)
        return fail("Unsupported or oversized skill resource: " + entry.path);
    auto url = parse_web_url(append_path_segments(marketplace_endpoints().raw_base, {repository, commit, entry.path}));
    if (!url) return fail("Invalid resource URL");
    auto body = fetch_marketplace_resource(*url, client, kSkillFileLimit);
    if (!body) return fail(body.error());
    // The body must hash, as a git blob, to the sha the tree listed, which ties it to that
    // commit's file.
    if (git_blob_id(*body) != entry.sha) return fail("Skill resource failed integrity verification");
    if (find_utf8_error(*body)) return fail("SKILL.md must be UTF-8 text");
    return std::move(*body);
}

// Strips the 9-character "/SKILL.md" suffix: "a/b/SKILL.md" gives "a/b", and a root "SKILL.md"
// gives an empty folder.
std::string folder_of(const std::string& skill_md_path) {
    return skill_md_path == "SKILL.md" ? std::string() : skill_md_path.substr(0, skill_md_path.size() - 9);
}

// Folds only A–Z; every other byte, including multibyte UTF-8, stays as it is.
std::string lower_unicode_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Result<MarketDetail> locate_skill_folder(const MarketplaceClient& client, const MarketSkill& skill,
                                         const RepositoryTree& tree) {
    std::vector<TreeEntry> all, named;
    for (const auto& entry : tree.entries) {
        // all collects every SKILL.md; named keeps only those whose folder's last segment equals
        // the slug, so the root SKILL.md is never named.
        if (entry.path != "SKILL.md" && !entry.path.ends_with("/SKILL.md")) continue;
        all.push_back(entry);
        auto folder = folder_of(entry.path);
        if (folder.empty()) continue;
        auto last = folder.substr(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/') + 1);
        if (last == skill.slug) named.push_back(entry);
    }
    std::optional<TreeEntry> chosen;
    std::string text;
    // A single folder match is accepted by its folder name; its front matter name is not compared
    // with the slug.
    if (named.size() == 1) {
        if (auto limits = check_skill_manifest_limits(named); !limits) return fail(limits.error());
        auto fetched = fetch_verified_skill_file(client, named[0], tree.commit_sha, skill.repository);
        if (!fetched) return fail(fetched.error());
        chosen = named[0];
        text = std::move(*fetched);
    } else {
        // With several named folders only those are examined; with none, every SKILL.md in the
        // repository is, and the front matter name decides.
        const auto& candidates = named.size() >= 2 ? named : all;
        if (auto limits = check_skill_manifest_limits(candidates); !limits) return fail(limits.error());
        std::vector<std::optional<Result<std::string>>> results(candidates.size());
        std::atomic<std::size_t> next{0};
        {
            std::vector<std::jthread> workers;
            // Up to six workers; each takes the next index from the shared atomic counter, so
            // every candidate is fetched exactly once.
            for (std::size_t w = 0; w < std::min<std::size_t>(6, candidates.size()); ++w)
                workers.emplace_back([&] {
                    for (std::size_t i = next++; i < candidates.size(); i = next++)
                        results[i] = fetch_verified_skill_file(client, candidates[i], tree.commit_sha, skill.repository);
                });
        }
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            auto& result = *results[i];
            // Scanned in tree order, so the first failed fetch fails the lookup even if a later
            // file would have matched.
            if (!result) return fail(result.error());
            total += result->size();
            if (result->size() > kSkillFileLimit || total > kManifestTotal)
                return fail("Skill manifest resolution exceeds the download size limit");
            if (parse_skill_md_frontmatter(*result).name == skill.slug) {
                // A second file whose name matches the slug makes the choice ambiguous rather than
                // keeping the first.
                if (chosen) return fail("marketplace_skill_ambiguous");
                chosen = candidates[i];
                text = std::move(*result);
            }
        }
        // With several named folders and no match the result is ambiguous; with all SKILL.md files
        // searched it is not found.
        if (!chosen) return fail(named.size() >= 2 ? "marketplace_skill_ambiguous" : "marketplace_skill_not_found");
    }
    const std::string folder = folder_of(chosen->path);
    if (!folder.empty())
        if (auto checked = validate_skill_resource_path(folder); !checked) return fail(checked.error());
    // A root skill has an empty prefix, so every file in the repository is listed as part of it.
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    MarketDetail detail;
    std::vector<std::string> lowered;
    bool has_skill_md = false;
    for (const auto& entry : tree.entries) {
        // Directory entries are skipped; any other non-blob entry inside the folder fails the
        // whole skill.
        if (!entry.path.starts_with(prefix) || entry.type == "tree") continue;
        std::string relative = entry.path.substr(prefix.size());
        if (auto checked = validate_skill_resource_path(relative); !checked) return fail(checked.error());
        if (!is_plain_blob(entry)) return fail("Skill contains unsupported resource links or submodules");
        auto low = lower_unicode_ascii(relative);
        // Paths that are equal after ASCII lower-casing, such as "a.md" and "A.md", are refused as
        // conflicting.
        if (std::find(lowered.begin(), lowered.end(), low) != lowered.end())
            return fail("Skill contains conflicting resource paths");
        // Limits use declared tree sizes: any file over 5 MiB, a running total over 50 MiB, or a
        // 1025th file fails the skill.
        if (entry.size > kFileLimit || detail.total_bytes + entry.size > kFolderTotal || detail.files.size() >= kMostFiles)
            return fail("Skill exceeds the download size or file count limit");
        lowered.push_back(low);
        has_skill_md = has_skill_md || relative == "SKILL.md";
        detail.files.push_back(relative);
        detail.total_bytes += entry.size;
    }
    if (!has_skill_md) return fail("Skill directory is missing SKILL.md");
    auto front = parse_skill_md_frontmatter(text);
    detail.skill = skill;
    // The front matter name replaces the listed name only when present, but the description is
    // always taken from the file.
    if (!front.name.empty()) detail.skill.name = front.name;
    detail.skill.description = front.description;
    detail.content = std::move(text);
    detail.file_count = detail.files.size();
    detail.source_url = fmt::format("{}/{}/tree/{}/{}", marketplace_endpoints().web_base, skill.repository,
                                    tree.commit_sha, folder);
    detail.preview_only = false;
    return detail;
}

Result<MarketDetail> fetch_fallback_skill_preview(const MarketplaceClient& client, const MarketSkill& skill,
                                                  const std::string& failure) {
    // Only failures whose text contains one of these markers (network, rate-limit, HTTP 5xx or
    // 408, bad response, timeout) get a fallback; any other failure is returned unchanged.
    static constexpr std::string_view kMarkers[] = {"Network request failed", "Response body read failed",
                                                    "Service rate limit", "Service returned HTTP 5",
                                                    "Service returned HTTP 408", "Invalid service response",
                                                    "timed out after retries"};
    if (std::none_of(std::begin(kMarkers), std::end(kMarkers),
                     [&](std::string_view m) { return failure.find(m) != std::string::npos; }))
        return fail(failure);
    // Tried in this order; the first body that is UTF-8 and whose front matter name equals the
    // slug wins.
    const std::vector<std::string> candidates = {
        fmt::format("skills/{}/SKILL.md", skill.slug), fmt::format(".agents/skills/{}/SKILL.md", skill.slug),
        fmt::format(".claude/skills/{}/SKILL.md", skill.slug), fmt::format("{}/SKILL.md", skill.slug), "SKILL.md"};
    const auto endpoints = marketplace_endpoints();
    for (const auto& candidate : candidates) {
        // Fetched at HEAD with no blob check, so the result is marked as preview only.
        auto url = parse_web_url(append_path_segments(endpoints.raw_base, {skill.repository, "HEAD", candidate}));
        if (!url) continue;
        auto body = fetch_marketplace_resource(*url, client, kSkillFileLimit);
        // A failed fetch or invalid UTF-8 on one candidate moves on to the next.
        if (!body || find_utf8_error(*body)) continue;
        auto front = parse_skill_md_frontmatter(*body);
        if (front.name != skill.slug) continue;
        MarketDetail detail;
        detail.skill = skill;
        detail.skill.name = front.name;
        detail.skill.description = front.description;
        detail.total_bytes = body->size();
        detail.content = std::move(*body);
        detail.source_url = fmt::format("{}/{}/blob/HEAD/{}", endpoints.web_base, skill.repository, candidate);
        detail.preview_only = true;
        return detail;
    }
    // When no candidate matches, the original failure is returned, not the failure of the last
    // candidate.
    return fail(failure);
}

struct LocatedSkillMd {
    WebUrl address;
    std::vector<std::string> files;
    std::optional<std::string> digest;
};

bool is_hex_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Finds the single index entry named after the slug, then builds the SKILL.md address in one of
// two ways, depending on whether the index declares a $schema.
Result<LocatedSkillMd> read_discovery_index(const WebUrl& index, const json& root, const std::string& slug) {
    if (!root.is_object() || !root.contains("skills") || !root["skills"].is_array()) return fail("Invalid skill index");
    const json* entry = nullptr;
    for (const auto& element : root["skills"]) {
        if (!element.is_object() || !element.contains("name") || !element["name"].is_string() ||
            element["name"].get<std::string>() != slug)
            continue;
        if (entry) return fail("marketplace_skill_ambiguous");
        entry = &element;
    }
    if (!entry) return fail("marketplace_skill_not_found");
    LocatedSkillMd located;
    // A declared schema must be exactly this URL, and the entry must then have type "skill-md", a
    // url and a sha256 digest.
    if (root.contains("$schema")) {
        const std::string expected = fmt::format("https://{}/discovery/0.2.0/schema.json", discovery_schema_host());
        if (!root["$schema"].is_string() || root["$schema"].get<std::string>() != expected)
            return fail("marketplace_preview_unavailable");
        if (!entry->contains("type") || !(*entry)["type"].is_string() || (*entry)["type"].get<std::string>() != "skill-md")
            return fail("marketplace_preview_unavailable");
        if (!entry->contains("url") || !(*entry)["url"].is_string()) return fail("Missing skill URL");
        if (!entry->contains("digest") || !(*entry)["digest"].is_string()) return fail("Missing skill digest");
        std::string digest = (*entry)["digest"].get<std::string>();
        // Exactly "sha256:" followed by 64 hex digits, 71 characters in all.
        if (!digest.starts_with("sha256:") || digest.size() != 71 || !is_hex_text(digest.substr(7)))
            return fail("Invalid skill digest");
        // The url is resolved relative to the index address and then checked by
        // check_skill_preview_url.
        auto address = join_web_url(index, (*entry)["url"].get<std::string>());
        if (!address) return fail(address.error());
        if (auto checked = check_skill_preview_url(*address); !checked) return fail(checked.error());
        located.address = *address;
        located.files = {"SKILL.md"};
        for (auto& c : digest) if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        located.digest = digest;
        return located;
    }
    // Without a schema, the entry lists its files; each is checked, and the first that equals
    // "SKILL.md" in any ASCII case becomes the address.
    if (!entry->contains("files") || !(*entry)["files"].is_array()) return fail("Missing skill file list");
    const auto& files = (*entry)["files"];
    if (files.size() > kMostFiles) return fail("Too many skill resources");
    std::optional<std::string> skill_md;
    for (const auto& file : files) {
        if (!file.is_string()) return fail("Invalid skill resource path");
        auto path = file.get<std::string>();
        if (auto checked = validate_skill_resource_path(path); !checked) return fail(checked.error());
        if (!skill_md && lower_unicode_ascii(path) == "skill.md") skill_md = path;
        located.files.push_back(std::move(path));
    }
    if (!skill_md) return fail("marketplace_skill_not_found");
    // Resolving "./" against the index gives its directory; the query and fragment are cut off
    // before the slug and file name are appended as encoded segments.
    auto folder = join_web_url(index, "./");
    if (!folder) return fail(folder.error());
    std::string base = folder->serialize();
    auto query_at = base.find_first_of("?#");
    if (query_at != std::string::npos) base.resize(query_at);
    // append_path_segments with no paths only strips trailing slashes, so exactly one "/" joins
    // the base and the slug.
    auto address = parse_web_url(append_path_segments(base, {}) + "/" + percent_segment(slug) + "/" + percent_segment(*skill_md));
    if (!address) return fail("Invalid skill URL");
    if (auto checked = check_skill_preview_url(*address); !checked) return fail(checked.error());
    located.address = *address;
    return located;
}

// Treats the repository field as a host name and fetches its discovery index over HTTPS with an
// open-web client.
Result<MarketDetail> load_discovery_index_detail(const MarketSkill& skill) {
    auto client = build_open_web_http_client();
    if (!client) return fail(client.error());
    auto site = parse_web_url("https://" + skill.repository + "/");
    if (!site) return fail(site.error());
    if (auto checked = check_skill_preview_url(*site); !checked) return fail(checked.error());
    std::string last_failure = "marketplace_skill_not_found";
    std::optional<LocatedSkillMd> located;
    // The two index locations are tried in order; a fetch failure, an unparsable body or a missing
    // skill moves on, and any other index error stops at once.
    for (std::string_view path : {".well-known/agent-skills/index.json", ".well-known/skills/index.json"}) {
        auto index = join_web_url(*site, path);
        if (!index) return fail(index.error());
        auto body = fetch_marketplace_resource(*index, *client, kMarketBodyLimit);
        if (!body) {
            last_failure = body.error();
            continue;
        }
        json root;
        try {
            root = json::parse(*body);
        } catch (const std::exception&) {
            last_failure = "Invalid skill index";
            continue;
        }
        auto read = read_discovery_index(*index, root, skill.slug);
        if (read) {
            located = std::move(*read);
            break;
        }
        if (read.error() != "marketplace_skill_not_found") return fail(read.error());
        last_failure = read.error();
    }
    if (!located) return fail(last_failure);
    auto body = fetch_marketplace_resource(located->address, *client, kSkillFileLimit);
    if (!body) return fail(body.error());
    // With a digest, the body's SHA-256 must match it; without one, the text is used unverified.
    if (located->digest && "sha256:" + sha256_hex_of({*body}) != *located->digest)
        return fail("Skill preview failed integrity verification");
    if (find_utf8_error(*body)) return fail("SKILL.md must be UTF-8 text");
    auto front = parse_skill_md_frontmatter(*body);
    // Only an empty front matter name is refused here; the name is not compared with the slug.
    if (front.name.empty()) return fail("Invalid SKILL.md content");
    MarketDetail detail;
    detail.skill = skill;
    detail.skill.name = front.name;
    detail.skill.description = front.description;
    detail.total_bytes = body->size();
    detail.content = std::move(*body);
    detail.files = located->files;
    detail.file_count = detail.files.size();
    detail.source_url = located->address.serialize();
    // Only a digest proves the text; an index without one gives an unproven preview.
    detail.preview_only = !located->digest;
    return detail;
}

}  // namespace

MarketplaceCache<MarketDetail>& skill_detail_cache() {
    static MarketplaceCache<MarketDetail> cache;
    return cache;
}

MarketplaceCache<RepositoryTree>& repository_tree_cache() {
    static MarketplaceCache<RepositoryTree> cache;
    return cache;
}

// Initialises libgit2 once through a static, then returns git's blob id for the body, which hashes
// a "blob <size>" header plus the content. A hashing failure returns an empty string.
std::string git_blob_id(std::string_view body) {
    static const bool ready = [] {
        git_libgit2_init();
        return true;
    }();
    (void)ready;
    git_oid oid;
    if (git_odb_hash(&oid, body.data(), body.size(), GIT_OBJECT_BLOB) != 0) return {};
    char text[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(text, sizeof text, &oid);
    return text;
}

// Accepts a 40- or 64-character lowercase hex id; uppercase hex digits fail.
bool is_commit_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Caps a candidate set before downloading: at most 256 entries, each at most 256 KiB by declared
// size, 20 MiB in total. The sum saturates at UINT64_MAX so a huge size cannot wrap below the
// limit.
Result<void> check_skill_manifest_limits(const std::vector<TreeEntry>& entries) {
    constexpr std::string_view kText = "Skill manifest resolution exceeds the download size or file count limit";
    if (entries.size() > 256) return fail(std::string(kText));
    std::uint64_t total = 0;
    for (const auto& entry : entries) {
        if (entry.size > kSkillFileLimit) return fail(std::string(kText));
        total = total > UINT64_MAX - entry.size ? UINT64_MAX : total + entry.size;
    }
    if (total > kManifestTotal) return fail(std::string(kText));
    return {};
}

// Checks the reference, then serves or clears the cache, then uses the discovery index for a host
// without "/" and the repository tree otherwise.
Result<MarketDetail> get_marketplace_skill_detail(const MarketplaceClient& client, const MarketSkill& skill, bool refresh) {
    if (auto checked = validate_market_skill_ref(skill); !checked) return fail(checked.error());
    const std::string key = fmt::format("{}/{}", skill.repository, skill.slug);
    // refresh drops both the tree and this detail, so the lookup refetches HEAD.
    if (refresh) {
        repository_tree_cache().remove(skill.repository + "@HEAD");
        skill_detail_cache().remove(key);
    } else if (auto cached = skill_detail_cache().fresh(key)) {
        return *cached;
    }
    Result<MarketDetail> detail = [&]() -> Result<MarketDetail> {
        if (skill.repository.find('/') == std::string::npos) return load_discovery_index_detail(skill);
        if (auto checked = validate_github_repository(skill.repository); !checked) return fail(checked.error());
        auto tree = load_repository_tree(client, skill.repository);
        // Tree and locate failures both go to the fallback, which returns any failure without a
        // retry marker unchanged.
        if (!tree) return fetch_fallback_skill_preview(client, skill, tree.error());
        auto located = locate_skill_folder(client, skill, *tree);
        if (!located) return fetch_fallback_skill_preview(client, skill, located.error());
        return located;
    }();
    // Failures are never cached; fallback previews are cached under the same key as full details.
    if (detail) skill_detail_cache().store(key, *detail);
    return detail;
}

}  // namespace mivora
