/*
 * Declares the stored icon preference types, the helpers that normalise keys, pick default colours
 * and issue revisions, and how each type maps to JSON. ProjectIconPreferences holds one map from
 * normalised key to preference, plus a flag for the legacy merge, and is always read and written
 * whole. The JSON codecs below fix the stored and transmitted forms: modes as lower-case strings,
 * emoji and image as optional strings, and a revision of 0 when absent.
 */
#pragma once
// Per-project icon choices, stored together under the setting "projects.iconPreferences.v1". Every
// stored choice carries a revision that grows across the whole setting; a save based on another
// revision than the stored one is refused with "PROJECT_ICON_CONFLICT". Each command holds the
// Database lock from reading the setting to writing it; the update event is sent after the lock is
// released.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "database/database.hpp"

namespace mivora {

inline constexpr std::string_view kIconPreferencesKey = "projects.iconPreferences.v1";
// Event that carries a ProjectIconPreferenceUpdate after each successful save.
inline constexpr std::string_view kIconPreferenceUpdatedEvent = "project-icon-preference-updated";
// Exact error text of a revision mismatch, so callers can match it.
inline constexpr std::string_view kIconConflict = "PROJECT_ICON_CONFLICT";

enum class ProjectIconMode { Auto, Initials, Emoji, Image };

// After cleaning, color is below 12, emoji is set only in Emoji mode and image (a data URL) only
// in Image mode. Revisions from next_icon_revision start at 1, and save treats a missing entry as
// 0.
struct ProjectIconPreference {
    std::uint8_t color = 0;
    ProjectIconMode mode = ProjectIconMode::Auto;
    std::optional<std::string> emoji;
    std::optional<std::string> image;
    std::uint64_t revision = 0;
};

// migrated turns true once legacy colours are merged; preferences is keyed by the output of
// normalize_icon_project_key.
struct ProjectIconPreferences {
    bool migrated = false;
    std::map<std::string, ProjectIconPreference> preferences;
};

// color must be 0 to 5; load_project_icon_preferences refuses anything larger.
struct LegacyProjectIcon {
    std::string path;
    std::uint8_t color = 0;
};

// path holds the normalised key, not the path the caller sent.
struct ProjectIconPreferenceUpdate {
    std::string path;
    ProjectIconPreference preference;
};

Result<std::string> normalize_icon_project_key(std::string_view project_path);
std::uint8_t default_icon_color(std::string_view key);
std::uint64_t next_icon_revision(const ProjectIconPreferences& all);

// Strict standard Base64 (padding where RFC 4648 puts it, zero leftover bits); none when invalid.
std::optional<std::string> decode_base64_strict(std::string_view text);

Result<ProjectIconPreferences> load_project_icon_preferences(Database& db, const std::vector<LegacyProjectIcon>& legacy);
Result<ProjectIconPreference> ensure_project_icon_preference(Database& db, std::string_view project_path);
// The stored preference and the key it was stored under (for the event).
Result<ProjectIconPreferenceUpdate> save_project_icon_preference(Database& db, std::string_view project_path,
                                                                 ProjectIconPreference preference);

}  // namespace mivora

// Modes travel as lower-case strings. Any other value, string or not, fails with a message listing
// the four accepted names.
template <>
struct mivora::JsonCodec<mivora::ProjectIconMode> {
    static Result<ProjectIconMode> read(const json& v) {
        if (v == "auto") return ProjectIconMode::Auto;
        if (v == "initials") return ProjectIconMode::Initials;
        if (v == "emoji") return ProjectIconMode::Emoji;
        if (v == "image") return ProjectIconMode::Image;
        return fail(fmt::format("unknown variant `{}`, expected one of `auto`, `initials`, `emoji`, `image`",
                                v.is_string() ? v.get<std::string>() : v.dump()));
    }
    // Image is returned after the switch so that every path through the function returns a value.
    static json write(ProjectIconMode m) {
        switch (m) {
            case ProjectIconMode::Auto: return "auto";
            case ProjectIconMode::Initials: return "initials";
            case ProjectIconMode::Emoji: return "emoji";
            case ProjectIconMode::Image: break;
        }
        return "image";
    }
};

// Written with `emoji` and `image` left out when absent.
template <>
struct mivora::JsonCodec<mivora::ProjectIconPreference> {
    // color and mode are required. emoji, image and revision may be absent, which leaves none,
    // none and 0.
    static Result<ProjectIconPreference> read(const json& v) {
        if (!v.is_object()) return type_mismatch(v, "struct ProjectIconPreference");
        ProjectIconPreference p;
        auto color = v.find("color");
        if (color == v.end()) return fail("missing field `color`");
        auto c = JsonCodec<std::uint8_t>::read(*color);
        if (!c) return fail(c.error());
        p.color = *c;
        auto mode = v.find("mode");
        if (mode == v.end()) return fail("missing field `mode`");
        auto m = JsonCodec<ProjectIconMode>::read(*mode);
        if (!m) return fail(m.error());
        p.mode = *m;
        // Reads both optional strings through member pointers, so each gets the same checks.
        for (auto [key, member] : {std::pair{"emoji", &ProjectIconPreference::emoji}, std::pair{"image", &ProjectIconPreference::image}}) {
            auto it = v.find(key);
            if (it == v.end()) continue;
            auto s = JsonCodec<std::optional<std::string>>::read(*it);
            if (!s) return fail(s.error());
            p.*member = *s;
        }
        if (auto r = v.find("revision"); r != v.end()) {
            auto rev = JsonCodec<std::uint64_t>::read(*r);
            if (!rev) return fail(rev.error());
            p.revision = *rev;
        }
        return p;
    }
    static json write(const ProjectIconPreference& p) {
        json out = json::object();
        out["color"] = p.color;
        out["mode"] = JsonCodec<ProjectIconMode>::write(p.mode);
        if (p.emoji) out["emoji"] = *p.emoji;
        if (p.image) out["image"] = *p.image;
        // revision is always written, even when it is 0.
        out["revision"] = p.revision;
        return out;
    }
};

template <>
struct mivora::JsonRecord<mivora::ProjectIconPreferences> {
    static constexpr std::string_view name = "ProjectIconPreferences";
    static constexpr auto fields = std::make_tuple(field("migrated", &ProjectIconPreferences::migrated, kDefaulted),
                                                   field("preferences", &ProjectIconPreferences::preferences, kDefaulted));
};

template <>
struct mivora::JsonRecord<mivora::LegacyProjectIcon> {
    static constexpr std::string_view name = "LegacyProjectIcon";
    static constexpr auto fields =
        std::make_tuple(field("path", &LegacyProjectIcon::path), field("color", &LegacyProjectIcon::color));
};

template <>
struct mivora::JsonRecord<mivora::ProjectIconPreferenceUpdate> {
    static constexpr std::string_view name = "ProjectIconPreferenceUpdate";
    static constexpr auto fields = std::make_tuple(field("path", &ProjectIconPreferenceUpdate::path),
                                                   field("preference", &ProjectIconPreferenceUpdate::preference));
};
