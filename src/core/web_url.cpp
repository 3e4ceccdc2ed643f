/*
 * Parses absolute URLs (there is no base URL) with the WHATWG URL state machine and serializes
 * them again. parse_web_url strips the input, then walks it byte by byte through State values,
 * collecting text in one buffer and stepping back one position whenever the next state must read a
 * byte again. Path segments are gathered with dot segments resolved and joined only after the
 * loop. Host text goes to parse_host, which handles bracketed IPv6 through parse_ipv6 and
 * serialize_ipv6 and keeps non-special hosts as percent-encoded opaque text. For special schemes
 * it percent-decodes, converts international names with libidn2 loaded at run time, and turns
 * names ending in a number into dotted IPv4 through parse_ipv4.
 */
#include "core/web_url.hpp"

#include <dlfcn.h>

#include <array>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

namespace mivora {
namespace {

// Returned by the at lambdas for any position outside the input; it differs from every byte value.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only meaningful after is_hex; any other byte is treated as an uppercase letter.
int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
// ASCII-only, so non-ASCII bytes pass unchanged and the result never depends on the locale.
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Percent-encode sets.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}

// Encodes one byte when the set contains it, as % and two uppercase hex digits: a space becomes
// %20, and the bytes C3 A9 of é become %C3%A9.
template <class Set>
void append_encoded(std::string& out, unsigned char c, Set in_set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (in_set(c)) {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

// Bytes that can never appear in any host; domains also refuse other controls, DEL and '%',
// checked after percent-decoding.
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A '%' not followed by two hex digits is copied literally; decoding is one pass, so %2541
        // becomes %41, not A.
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// Used by the Port state to drop a port equal to the default; other schemes, file included, have
// none.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// ---- IPv4 ----------------------------------------------------------------------------------------

// An IPv4 part: decimal, octal with a leading 0, or hexadecimal with 0x. Values are capped so that
// overflow can never wrap into range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // 0x7f is 127 and 010 is 8, while 09 fails because 9 is not an octal digit.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // A bare 0x prefix is the number 0.
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : s) {
        int digit;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        else if (radix == 10 && is_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // 2^40 still exceeds any valid part, and capping before the next multiply keeps value * 16
        // + 15 far below 2^64.
        if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
    }
    return value;
}

// Always returns at least one part and keeps empty ones: a..b gives a, empty, b, and a. gives a
// and empty.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            break;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    // One trailing dot is ignored, so 1.2.3. ends in 3; a host made only of empty labels does not
    // end in a number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        // An all-digit label counts even when it is too large, leaving parse_ipv4 to reject it;
        // otherwise the label must parse as a hex or octal part, so 0x1f counts and foo does not.
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    // A single trailing dot is dropped, as in ends_in_a_number; an empty label elsewhere fails in
    // parse_ipv4_number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    // With n parts the last fills the remaining 5 - n bytes, giving limits 2^32, 2^24, 2^16 and
    // 2^8. For 127.1 the last may reach 2^24 - 1, and the address (127 << 24) + 1 prints as
    // 127.0.0.1.
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

// ---- IPv6 ----------------------------------------------------------------------------------------

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    // Index of the piece where the :: gap begins, or -1 while no gap has been seen.
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
    auto bad = [] { return fail("invalid IPv6 address"); };
    // A leading ':' is valid only as '::'; for ::1 both piece and compress become 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad();
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != kEof) {
        // More input after eight pieces is too many.
        if (piece == 8) return bad();
        if (at(p) == ':') {
            if (compress != -1) return bad();
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits per piece; a fifth is left unread and then rejected as an
        // unexpected byte.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad();
            // The digits just read belong to an embedded IPv4 number, so they are read again as
            // decimal; at least two pieces must remain to hold it.
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return bad();
            int numbers_seen = 0;
            while (at(p) != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return bad();
                }
                if (!is_digit(at(p))) return bad();
                while (is_digit(at(p))) {
                    int n = at(p) - '0';
                    // A number starting with 0 may not continue, so 01 is rejected.
                    if (ipv4_piece == -1) ipv4_piece = n;
                    else if (ipv4_piece == 0) return bad();
                    else ipv4_piece = ipv4_piece * 10 + n;
                    if (ipv4_piece > 255) return bad();
                    ++p;
                }
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return bad();
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single ':' ending the input is an error.
            if (at(p) == kEof) return bad();
        } else if (at(p) != kEof) {
            return bad();
        }
        // Stores the hex piece; the byte after it has already been consumed if it was ':'.
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces written after the gap to the end of the array: for ::1 the 1 at index 1
    // swaps with index 7, leaving zeros between them.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad();
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        // The strict > keeps the first of equal runs, and starting best at 1 means a single zero
        // piece is never compressed.
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out;
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        auto pieceValue = address[static_cast<std::size_t>(i)];
        if (ignore0 && pieceValue == 0) continue;
        ignore0 = false;
        // At index 0 both colons are written here; elsewhere the previous piece already wrote one,
        // so [1,0,0,2,0,0,0,3] gives 1:0:0:2::3.
        if (compress == i) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // Lowercase hex without leading zeros.
        out += fmt::format("{:x}", pieceValue);
        if (i != 7) out += ':';
    }
    return out;
}

// ---- hosts ---------------------------------------------------------------------------------------

// International names go through libidn2 (UTS #46, non-transitional), which libcurl already brings
// along; it is loaded at run time so that the build needs no headers of its own. Its UTF-8 entry
// point does not depend on the process locale.
std::optional<std::string> domain_to_ascii_idn(const std::string& domain) {
    using ToAscii = int (*)(const char*, char**, int);
    using Free = void (*)(void*);
    // Resolved once per process; if the library or either symbol is missing, every non-ASCII
    // domain fails rather than passing through unconverted.
    static const auto functions = [] {
        std::pair<ToAscii, Free> f{nullptr, nullptr};
        void* library = ::dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) return f;
        f.first = reinterpret_cast<ToAscii>(::dlsym(library, "idn2_to_ascii_8z"));
        f.second = reinterpret_cast<Free>(::dlsym(library, "idn2_free"));
        return f;
    }();
    if (!functions.first || !functions.second) return std::nullopt;
    constexpr int kNfcInput = 1, kNonTransitional = 8;
    char* converted = nullptr;
    // A nonzero return or a null result is a failure; on success the result is copied and then
    // released with the library's own free function.
    if (functions.first(domain.c_str(), &converted, kNfcInput | kNonTransitional) != 0 || !converted) return std::nullopt;
    std::string out(converted);
    functions.second(converted);
    for (auto& c : out) {
        // The converted name must be pure ASCII, which is then lowercased.
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        c = to_lower(c);
    }
    return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return fail(address.error());
        // The brackets are kept and the address is rewritten in canonical form, so
        // [0:0:0:0:0:0:0:1] becomes [::1].
        return "[" + serialize_ipv6(*address) + "]";
    }
    // Non-special schemes keep the host opaque: forbidden bytes fail, control and non-ASCII bytes
    // are percent-encoded, and letter case is kept.
    if (!special) {
        std::string out;
        for (unsigned char c : input) {
            if (is_forbidden_host_code_point(c)) return fail("invalid host character");
            append_encoded(out, c, in_c0_control_set);
        }
        return out;
    }
    // Decoding comes first, so %41.com becomes A.com and then a.com, and decoded bytes still face
    // the forbidden-byte check.
    std::string domain = percent_decode(input);
    bool non_ascii = false;
    for (unsigned char c : domain) non_ascii = non_ascii || c >= 0x80;
    std::string ascii;
    // Only names with a byte of 0x80 or more after decoding go through libidn2; pure ASCII is just
    // lowercased.
    if (non_ascii) {
        auto converted = domain_to_ascii_idn(domain);
        if (!converted) return fail("invalid international domain name");
        ascii = std::move(*converted);
    } else {
        ascii = domain;
        for (auto& c : ascii) c = to_lower(c);
    }
    if (ascii.empty()) return fail("empty host");
    for (unsigned char c : ascii)
        if (is_forbidden_domain_code_point(c)) return fail("invalid host character");
    if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

// The path buffer is already percent-encoded with '%' left as is, so dot segments are also matched
// in their %2e spellings.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string lower(s);
    for (auto& c : lower) c = to_lower(c);
    // Lowercasing the copy lets %2E and %2e match alike.
    return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The parser states used when there is no base URL; each case of the parse loop handles one.
enum class State {
    SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority,
    Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment
};

}  // namespace

// A special scheme changes parsing: it requires a host, treats a backslash like a slash, and its
// host is decoded and normalised as a domain.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool WebUrl::is_special() const { return is_special_scheme(scheme); }

std::string WebUrl::serialize() const {
    std::string out = scheme + ":";
    // With a host the authority is written, and the userinfo only when there is a username or a
    // nonempty password.
    if (host) {
        out += "//";
        bool has_password = password && !password->empty();
        if (!username.empty() || has_password) {
            out += username;
            if (has_password) out += ":" + *password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<WebUrl> parse_web_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
    std::size_t begin = 0, end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    std::string s;
    s.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') s.push_back(raw[i]);

    WebUrl url;
    std::vector<std::string> segments;
    bool opaque = false;
    std::string opaque_path;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    State state = State::SchemeStart;
    const auto len = static_cast<std::ptrdiff_t>(s.size());
    auto at = [&](std::ptrdiff_t i) -> int { return (i >= 0 && i < len) ? static_cast<unsigned char>(s[static_cast<std::size_t>(i)]) : kEof; };
    bool special = false;

    // p runs up to len inclusive, so every state sees kEof once at the end; a state that does --p
    // has the same byte read again by the next state after the loop's ++p.
    for (std::ptrdiff_t p = 0; p <= len; ++p) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    buffer.push_back(to_lower(static_cast<char>(c)));
                    state = State::Scheme;
                } else {
                    return fail("relative URL without a base");
                }
                break;
            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(to_lower(static_cast<char>(c)));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    special = is_special_scheme(url.scheme);
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (special) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        // Anything else, as in mailto:a@b, is an opaque path kept as one string.
                        opaque = true;
                        state = State::OpaquePath;
                    }
                } else {
                    return fail("relative URL without a base");
                }
                break;
            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                // c is the first slash and ++p consumes the second; otherwise the byte is read
                // again by the next state, which accepts any number of slashes or backslashes, so
                // http:example.com still reaches a host.
                if (c == '/' && at(p + 1) == '/') ++p;
                else --p;
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::Authority:
                if (c == '@') {
                    // The '@' that ended the previous chunk belongs to the userinfo, so for a@b@c
                    // the username becomes a%40b and the host c.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        // Only the first ':' across all chunks separates username from password;
                        // later ones are encoded into the password as %3A.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            url.password = std::string();
                            continue;
                        }
                        if (password_token_seen) append_encoded(*url.password, b, in_userinfo_set);
                        else append_encoded(url.username, b, in_userinfo_set);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail("missing host");
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::Host:
                // A ':' inside brackets belongs to an IPv6 address, not the port separator.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail("missing host");
                    auto host = parse_host(buffer, special);
                    if (!host) return fail(host.error());
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    // The terminator is read again by PathStart.
                    --p;
                    if (special && buffer.empty()) return fail("empty host");
                    auto host = parse_host(buffer, special);
                    if (!host) return fail(host.error());
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::Port:
                if (is_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        unsigned long value = 0;
                        for (char d : buffer) {
                            // Checked after each digit, so value never exceeds 65535 * 10 + 9 and
                            // cannot overflow.
                            value = value * 10 + static_cast<unsigned long>(d - '0');
                            if (value > 65535) return fail("invalid port number");
                        }
                        auto def = default_port(url.scheme);
                        if (def && *def == value) url.port.reset();
                        else url.port = static_cast<std::uint16_t>(value);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return fail("invalid port number");
                }
                break;
            case State::File:
                url.host = std::string();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (!buffer.empty()) {
                        auto host = parse_host(buffer, true);
                        if (!host) return fail(host.error());
                        url.host = (*host == "localhost") ? std::string() : std::move(*host);
                        buffer.clear();
                    }
                    state = State::PathStart;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::PathStart:
                // For special schemes one slash or backslash is consumed here; any other byte is
                // read again as the start of the first segment.
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;
            case State::Path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    // The segment ends here; slash tells whether another segment follows.
                    bool slash = c == '/' || (special && c == '\\');
                    if (is_double_dot(buffer)) {
                        if (!segments.empty()) segments.pop_back();
                        if (!slash) segments.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash) segments.emplace_back();
                    } else {
                        segments.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    // Bytes are percent-encoded as they are read, so the dot tests above compare
                    // encoded text.
                    append_encoded(buffer, static_cast<unsigned char>(c), in_path_set);
                }
                break;
            case State::OpaquePath:
                if (c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    append_encoded(opaque_path, static_cast<unsigned char>(c), in_c0_control_set);
                }
                break;
            case State::Query:
                if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    // Special schemes also encode the apostrophe in the query.
                    if (special) append_encoded(*url.query, static_cast<unsigned char>(c), in_special_query_set);
                    else append_encoded(*url.query, static_cast<unsigned char>(c), in_query_set);
                }
                break;
            case State::Fragment:
                if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), in_fragment_set);
                break;
        }
    }
    if (state == State::Scheme || state == State::SchemeStart) return fail("relative URL without a base");

    if (opaque) {
        url.path = std::move(opaque_path);
    } else {
        // Each segment adds a leading slash, so segments a and empty give /a/, and no segments
        // give an empty path.
        for (const auto& segment : segments) url.path += "/" + segment;
    }
    return url;
}

// Matches hosts in serialized form: localhost, a name ending in .localhost with at least one byte
// before it, [::1], and dotted 127 addresses with four parts of one to three digits.
bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
    if (host == "[::1]") return true;
    if (host.starts_with("127.")) {
        auto parts = split_dots(host);
        if (parts.size() != 4) return false;
        for (auto part : parts) {
            if (part.empty() || part.size() > 3) return false;
            for (char c : part)
                if (!is_digit(c)) return false;
        }
        return true;
    }
    return false;
}

}  // namespace mivora
