/*
 * Parses SemVer text into a SemanticVersion, renders it back as text, and orders two versions by
 * precedence. parse_semantic_version splits off build metadata at the first '+', then pre-release
 * at the first '-', and reads the core's three dot-separated numbers. parse_identifiers and
 * parse_number apply the character and leading-zero rules and return the first failure they find.
 * compare_precedence uses compare_identifier for pre-release fields, and build metadata plays no
 * part in it.
 */
#include "features/application_update/semantic_version.hpp"

#include <fmt/format.h>

namespace mivora {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return !s.empty();
}

// "0" is accepted but "01" is not. The overflow test is exact: with value 1844674407370955161,
// digit 5 passes and gives UINT64_MAX, while digit 6 fails because (UINT64_MAX - 6) / 10 is
// 1844674407370955160.
Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
    if (text.empty()) return fail(fmt::format("empty {} version number", what));
    if (!all_digits(text)) return fail(fmt::format("invalid character in {} version number", what));
    if (text.size() > 1 && text[0] == '0') return fail(fmt::format("invalid leading zero in {} version number", what));
    std::uint64_t value = 0;
    for (char c : text) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return fail(fmt::format("value of {} version number exceeds u64", what));
        value = value * 10 + digit;
    }
    return value;
}

// Splits the text at every dot. An empty text, or a leading, trailing or doubled dot, gives an
// empty segment and fails, so "1.2.3-" is rejected. Only pre-release uses numeric_rules, which
// rejects an all-digit "01" but keeps "01a"; build metadata keeps "01".
Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool numeric_rules, std::string_view what) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return fail(fmt::format("empty identifier segment in {}", what));
        for (char c : id)
            if (!is_identifier_char(c)) return fail(fmt::format("unexpected character in {}", what));
        if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0')
            return fail(fmt::format("invalid leading zero in {} identifier", what));
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Digit-only identifiers rank below alphanumeric ones, so "1" < "alpha". Between two digit-only
// identifiers, "9" < "10" is decided by length. Alphanumeric identifiers compare by ASCII code, so
// "Beta" < "alpha".
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
        return a.compare(b) <=> 0;
    }
    if (an) return std::strong_ordering::less;
    if (bn) return std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

// Adds "-" or "+" only for a non-empty list. For example, 1, 0, 0 with pre ["rc","1"] and no build
// gives "1.0.0-rc.1".
std::string SemanticVersion::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    auto join = [](const std::vector<std::string>& ids) {
        std::string s;
        for (const auto& id : ids) s += (s.empty() ? "" : ".") + id;
        return s;
    };
    if (!pre.empty()) out += "-" + join(pre);
    if (!build.empty()) out += "+" + join(build);
    return out;
}

// Build metadata is cut off first, so the '-' in "1.0.0+build-5" is not read as a pre-release
// marker. Errors are reported in the order build, then pre-release, then core.
Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    if (text.empty()) return fail("empty string, expected a semver version");
    SemanticVersion v;
    auto plus = text.find('+');
    std::string_view core_pre = text.substr(0, plus);
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), false, "build metadata");
        if (!build) return fail(build.error());
        v.build = std::move(*build);
    }
    auto dash = core_pre.find('-');
    std::string_view core = core_pre.substr(0, dash);
    if (dash != std::string_view::npos) {
        auto pre = parse_identifiers(core_pre.substr(dash + 1), true, "pre-release");
        if (!pre) return fail(pre.error());
        v.pre = std::move(*pre);
    }
    auto first = core.find('.');
    if (first == std::string_view::npos) return fail("unexpected end of input while parsing minor version number");
    auto second = core.find('.', first + 1);
    if (second == std::string_view::npos) return fail("unexpected end of input while parsing patch version number");
    auto major = parse_number(core.substr(0, first), "major");
    if (!major) return fail(major.error());
    auto minor = parse_number(core.substr(first + 1, second - first - 1), "minor");
    if (!minor) return fail(minor.error());
    auto patch = parse_number(core.substr(second + 1), "patch");
    if (!patch) return fail(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// A version without pre-release ranks above one with the same core and any pre-release, so 1.0.0 >
// 1.0.0-rc.1. Otherwise identifiers are compared in pairs, and if all shared ones tie the longer
// list wins: 1.0.0-alpha < 1.0.0-alpha.1.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre.empty() || b.pre.empty()) {
        if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
        if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
    return a.pre.size() <=> b.pre.size();
}

}  // namespace mivora
