/*
 * Validates and stores per-project icon preferences in the settings store. Each command normalises
 * the project path into a key, locks the Database, reads the whole ProjectIconPreferences record,
 * changes one entry and writes the whole record back while still locked, so revisions from
 * next_icon_revision stay unique across entries. save_project_icon_preference first runs
 * clean_preference, which checks emoji text and image data URLs and drops fields the mode does not
 * use. load_project_icon_preferences merges legacy colours once and removes images from what it
 * returns.
 */
#include "features/project_icon/icon_preferences.hpp"

#include <limits>

#include "agents/session_titles/unicode_properties.hpp"
#include "core/text_encodings.hpp"
#include "core/utf8_text.hpp"
#include "database/settings_access.hpp"
#include "features/project_icon/icon_detection.hpp"

namespace mivora {
namespace {

// Image text of this length or more is refused before any decoding work.
constexpr std::size_t kImageTextLimit = 349593;

// Code units are rebuilt from byte pairs, low byte first. Both the emoji limit and the colour hash
// count these units, so a character outside the Basic Multilingual Plane counts as two.
std::vector<std::uint16_t> utf16_units(std::string_view utf8) {
    auto bytes = encode_utf16(utf8, false);
    std::vector<std::uint16_t> units(bytes.size() / 2);
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                              (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return units;
}

// A setting that was never written reads as an empty, unmigrated record; only a failed read is an
// error.
Result<ProjectIconPreferences> read_all(sqlite3* conn) {
    auto stored = read_setting_as<ProjectIconPreferences>(conn, kIconPreferencesKey);
    if (!stored) return fail(stored.error());
    return stored->value_or(ProjectIconPreferences{});
}

Unit write_all(sqlite3* conn, const ProjectIconPreferences& all) { return write_setting_as(conn, kIconPreferencesKey, all); }

// Gives 0 to 63 for a standard Base64 character and -1 for anything else, including "=", "-" and
// "_".
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Returns the preference in its stored form: colour below 12, and only the field its mode uses.
// revision passes through untouched for the caller's conflict check.
Result<ProjectIconPreference> clean_preference(ProjectIconPreference p) {
    if (p.color >= 12) return fail("图标颜色无效");
    switch (p.mode) {
        case ProjectIconMode::Auto:
        case ProjectIconMode::Initials:
            p.emoji.reset();
            p.image.reset();
            return p;
        case ProjectIconMode::Emoji: {
            // The emoji is trimmed first. It must then be non-empty, at most 128 bytes and 32
            // UTF-16 units, free of control characters and valid UTF-8.
            auto trimmed = std::string(trim_unicode_space(p.emoji.value_or("")));
            if (trimmed.empty() || trimmed.size() > 128 || utf16_units(trimmed).size() > 32 ||
                has_control_characters(trimmed) || find_utf8_error(trimmed))
                return fail("请输入有效的 Emoji");
            p.emoji = std::move(trimmed);
            p.image.reset();
            return p;
        }
        case ProjectIconMode::Image: break;
    }
    if (!p.image) return fail("请选择图片");
    const std::string& text = *p.image;
    // Checks run cheapest first: text length, a comma, strict Base64 after it, decoded size,
    // recognised format, and last a header equal to "data:<that mime>;base64", so PNG bytes
    // labelled image/jpeg are refused.
    if (text.size() >= kImageTextLimit) return fail("图片超过 256KB，请压缩后再试");
    auto comma = text.find(',');
    if (comma == std::string::npos) return fail("图标图片格式无效");
    auto decoded = decode_base64_strict(std::string_view(text).substr(comma + 1));
    if (!decoded) return fail("图标图片格式无效");
    if (decoded->size() >= kIconSizeLimit + 1) return fail("图片超过 256KB，请压缩后再试");
    auto mime = icon_mime_type(*decoded);
    if (!mime) return fail("请选择 PNG、WebP、JPEG 或 ICO 图片");
    if (text.substr(0, comma) != "data:" + std::string(*mime) + ";base64") return fail("图标图片格式无效");
    p.emoji.reset();
    return p;
}

}  // namespace

// Paths over 8192 bytes or made only of whitespace are refused. Keys use forward slashes and no
// trailing slash. Drive and "//" paths are lower-cased, others keep their case: C:\Work\App
// becomes "c:/work/app".
Result<std::string> normalize_icon_project_key(std::string_view project_path) {
    if (project_path.size() > 8192 || trim_unicode_space(project_path).empty()) return fail("项目路径无效");
    std::string key(project_path);
    for (auto& c : key)
        if (c == '\\') c = '/';
    while (!key.empty() && key.back() == '/') key.pop_back();
    bool drive = key.size() >= 3 && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= 'A' && key[0] <= 'Z')) &&
                 key[1] == ':' && key[2] == '/';
    if (drive || key.starts_with("//")) key = unicode::to_lower(key);
    return key;
}

// 32-bit FNV-1a over the key's UTF-16 units, one unit per step rather than per byte; the high half
// is xored into the low half before reducing to one of 12 colours.
std::uint8_t default_icon_color(std::string_view key) {
    std::uint32_t hash = 2166136261u;
    for (auto unit : utf16_units(key)) {
        hash ^= unit;
        hash *= 16777619u;
    }
    return static_cast<std::uint8_t>((hash ^ (hash >> 16)) % 12);
}

// Gives 1 for an empty map, otherwise one more than the largest stored revision, stopping at the
// maximum instead of wrapping to 0. Revisions are shared across keys: with entries at 3 and 7, the
// next write to either gets 8.
std::uint64_t next_icon_revision(const ProjectIconPreferences& all) {
    std::uint64_t largest = 0;
    for (const auto& [key, p] : all.preferences) largest = std::max(largest, p.revision);
    if (all.preferences.empty()) return 1;
    if (largest == std::numeric_limits<std::uint64_t>::max()) return largest;
    return largest + 1;
}

// Example: "TWE=" decodes to "Ma", while "TWF=" is refused because F leaves the bits 01 that a
// two-byte group has no room for.
std::optional<std::string> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=') {
                // "=" is allowed only in the final group, and not in its first two characters.
                if (!last || k < 2) return std::nullopt;
                ++pad;
                v[k] = 0;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after "="
            v[k] = base64_value(c);
            if (v[k] < 0) return std::nullopt;
        }
        unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                        (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        // With two "=" only 8 bits are used, so the low 4 bits of the second character must be
        // zero; with one "=" 16 bits are used, so the low 2 bits of the third must be zero.
        if (pad == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
        if (pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
        out.push_back(static_cast<char>((bits >> 16) & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
    }
    return out;
}

Result<ProjectIconPreferences> load_project_icon_preferences(Database& db, const std::vector<LegacyProjectIcon>& legacy) {
    ProjectIconPreferences answer;
    {
        auto conn = db.lock();
        auto all = read_all(conn.get());
        if (!all) return fail(all.error());
        // Legacy colours (0 to 5) are merged only while migrated is false. Keys already present
        // keep their entry, and one bad legacy entry aborts the load without writing. Once
        // written, migrated stays true, so later legacy input is ignored.
        if (!legacy.empty() && !all->migrated) {
            for (const auto& entry : legacy) {
                if (entry.color > 5) return fail("旧项目图标颜色无效");
                auto key = normalize_icon_project_key(entry.path);
                if (!key) return fail(key.error());
                if (all->preferences.contains(*key)) continue;
                ProjectIconPreference p;
                p.color = entry.color;
                p.mode = ProjectIconMode::Auto;
                p.revision = next_icon_revision(*all);
                all->preferences.emplace(std::move(*key), p);
            }
            all->migrated = true;
            if (auto w = write_all(conn.get(), *all); !w) return fail(w.error());
        }
        answer = std::move(*all);
    }
    // Images are removed from the returned copy only, after the lock is released; the stored
    // setting keeps them.
    for (auto& [key, p] : answer.preferences) p.image.reset();
    return answer;
}

Result<ProjectIconPreference> ensure_project_icon_preference(Database& db, std::string_view project_path) {
    auto key = normalize_icon_project_key(project_path);
    if (!key) return fail(key.error());
    auto conn = db.lock();
    auto all = read_all(conn.get());
    if (!all) return fail(all.error());
    // An existing entry is returned unchanged; otherwise an Auto entry with the key's default
    // colour and a fresh revision is created and written.
    if (auto it = all->preferences.find(*key); it != all->preferences.end()) return it->second;
    ProjectIconPreference p;
    p.color = default_icon_color(*key);
    p.mode = ProjectIconMode::Auto;
    p.revision = next_icon_revision(*all);
    all->preferences.emplace(*key, p);
    if (auto w = write_all(conn.get(), *all); !w) return fail(w.error());
    return p;
}

Result<ProjectIconPreferenceUpdate> save_project_icon_preference(Database& db, std::string_view project_path,
                                                                 ProjectIconPreference preference) {
    auto key = normalize_icon_project_key(project_path);
    if (!key) return fail(key.error());
    auto cleaned = clean_preference(std::move(preference));
    if (!cleaned) return fail(cleaned.error());
    auto conn = db.lock();
    auto all = read_all(conn.get());
    if (!all) return fail(all.error());
    auto it = all->preferences.find(*key);
    // A missing entry counts as revision 0, so a first save must send 0. Example: with 5 stored, a
    // save sending 4 gets kIconConflict, while one sending 5 is stored under the next revision.
    std::uint64_t stored = it == all->preferences.end() ? 0 : it->second.revision;
    if (cleaned->revision != stored) return fail(std::string(kIconConflict));
    cleaned->revision = next_icon_revision(*all);
    // The cleaned preference replaces the whole entry, image included.
    all->preferences[*key] = *cleaned;
    if (auto w = write_all(conn.get(), *all); !w) return fail(w.error());
    return ProjectIconPreferenceUpdate{*key, *cleaned};
}

}  // namespace mivora
