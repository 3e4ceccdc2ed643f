/*
 * Keeps one Feishu credential entry on disk and reports its status. Writing encodes the
 * credentials as JSON, seals them with the store's DataProtection under the Feishu purpose and
 * replaces the file atomically. Reading opens the file without following links, bounds its size,
 * checks the protected form, unseals and decodes. Errors join a fixed prefix and a reason:
 * kReadFailed covers problems that may pass, and kInvalid an entry that is damaged and should be
 * cleared. The status function derives from decoded credentials only what the interface may see.
 */
#include "features/remote_notifications/feishu_credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "features/remote_notifications/feishu_card.hpp"

namespace mivora {
namespace {

constexpr std::string_view kReadFailed = "Failed to read Feishu credentials: ";
constexpr std::string_view kInvalid = "Stored Feishu credentials are invalid: ";
// The same cap is checked against fstat's size and again while reading, since the file can grow
// between the two.
constexpr off_t kMaxEntryBytes = 64 * 1024;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Closes the descriptor on every return path after a successful open.
struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

}  // namespace

FeishuCredentialStatus feishu_credential_status(const std::optional<FeishuCredentials>& credentials,
                                                bool secure_storage_available) {
    FeishuCredentialStatus status;
    status.secure_storage_available = secure_storage_available;
    if (!credentials) return status;
    status.configured = true;
    status.endpoint_hint = feishu_endpoint_hint(credentials->webhook_url);
    // A stored empty secret counts as no secret, matching delivery, which signs only with a
    // non-empty one.
    status.signing_secret_configured = credentials->signing_secret && !credentials->signing_secret->empty();
    return status;
}

std::string encode_feishu_credentials(const FeishuCredentials& credentials) {
    json object = {{"webhookUrl", credentials.webhook_url},
                   {"signingSecret", credentials.signing_secret ? json(*credentials.signing_secret) : json(nullptr)}};
    return to_json_text(object);
}

Result<FeishuCredentials> decode_feishu_credentials(std::string_view text) {
    // The parser's own message may quote the text, so it is not passed on.
    auto parsed = parse_json_tracking_duplicates(text, 8);
    if (!parsed) return fail("the entry is not valid JSON");
    if (!parsed->is_object()) return fail("the entry is not a JSON object");
    // Duplicates of the two known keys are refused; any other keys are ignored.
    for (std::string_view key : {"webhookUrl", "signingSecret"})
        if (has_duplicate_key(*parsed, key)) return fail(fmt::format("duplicate field `{}`", key));
    FeishuCredentials credentials;
    auto url = parsed->find("webhookUrl");
    if (url == parsed->end()) return fail("missing field `webhookUrl`");
    if (!url->is_string()) return fail("`webhookUrl` is not a string");
    credentials.webhook_url = url->get<std::string>();
    // A missing or null signingSecret leaves none; an empty string is kept as an empty secret.
    if (auto secret = parsed->find("signingSecret"); secret != parsed->end() && !secret->is_null()) {
        if (!secret->is_string()) return fail("`signingSecret` is not a string or null");
        credentials.signing_secret = secret->get<std::string>();
    }
    return credentials;
}

Result<FeishuCredentialStore> FeishuCredentialStore::open_default() {
    auto dir = app_data_dir();
    if (!dir) return fail(dir.error());
    // Fails only when the application-data folder cannot be found; the entry itself is not touched
    // here.
    return FeishuCredentialStore(*dir / kFeishuCredentialFileName, platform::DataProtection::shared());
}

// False whenever the store has no protection object.
bool FeishuCredentialStore::secure_storage_available() const {
    // Protecting an empty text needs nothing but the key.
    return protection_ && protection_->protect("", kFeishuCredentialPurpose).has_value();
}

Result<std::optional<FeishuCredentials>> FeishuCredentialStore::read() const {
    // A link in the entry's place is never followed: it is a damaged entry, to be cleared.
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // O_NONBLOCK keeps the open from waiting when a FIFO sits in the entry's place; the S_ISREG
    // check below then rejects it. A missing file is the only open failure that means nothing is
    // stored.
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return std::optional<FeishuCredentials>{};
        if (error == ELOOP) return fail_with(kInvalid, "the entry is a symbolic link");
        return fail_with(kReadFailed, errno_text(error));
    }
    FileCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail_with(kReadFailed, errno_text(errno));
    if (!S_ISREG(info.st_mode)) return fail_with(kInvalid, "the entry is not a regular file");
    if (info.st_size > kMaxEntryBytes) return fail_with(kInvalid, "the entry is too large");
    std::string stored;
    char chunk[4096];
    // Reads to end of file in 4 KiB chunks, retrying any read interrupted by a signal.
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_with(kReadFailed, errno_text(errno));
        if (n == 0) break;
        stored.append(chunk, static_cast<std::size_t>(n));
        if (stored.size() > static_cast<std::size_t>(kMaxEntryBytes)) return fail_with(kInvalid, "the entry is too large");
    }
    while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r')) stored.pop_back();

    // The newline that write appends, and any CR, has been stripped above, so from here the text
    // must be exactly the protected value.
    if (!protection_) return fail_with(kReadFailed, "no data protection");
    // The form check comes before the key probe, so a plain-text entry is reported as damage even
    // when no key is available.
    if (!platform::is_protected_value(stored)) return fail_with(kInvalid, "the entry is not in the protected form");
    // A key that cannot be had is a read failure, not damage: the entry may be sound.
    if (auto probe = protection_->protect("", kFeishuCredentialPurpose); !probe) return fail_with(kReadFailed, probe.error());
    // With the key known to be reachable, a failing unprotect or decode marks the entry as damaged
    // rather than unreadable.
    auto clear = protection_->unprotect(stored, kFeishuCredentialPurpose);
    if (!clear) return fail_with(kInvalid, clear.error());
    auto credentials = decode_feishu_credentials(*clear);
    if (!credentials) return fail_with(kInvalid, credentials.error());
    return std::optional<FeishuCredentials>(std::move(*credentials));
}

Unit FeishuCredentialStore::write(const FeishuCredentials& credentials) const {
    constexpr std::string_view kSaveFailed = "Failed to save Feishu credentials: ";
    std::string encoded;
    // An exception from encoding becomes a failure with its own prefix instead of leaving the
    // call.
    try {
        encoded = encode_feishu_credentials(credentials);
    } catch (const std::exception& ex) {
        return fail_with("Failed to encode Feishu credentials: ", ex.what());
    }
    if (!protection_) return fail_with(kSaveFailed, "no data protection");
    // Sealing happens before the folder is created, so a missing key leaves the disk untouched.
    auto sealed = protection_->protect(encoded, kFeishuCredentialPurpose);
    if (!sealed) return fail_with(kSaveFailed, sealed.error());
    if (auto made = create_private_dir(file_.parent_path()); !made) return fail_with(kSaveFailed, made.error());
    // read strips the trailing newline again; mode 0600 keeps the file to its owner.
    if (auto written = write_file_atomic(file_, *sealed + "\n", 0600); !written)
        return fail_with(kSaveFailed, written.error());
    return {};
}

Unit FeishuCredentialStore::remove() const {
    std::error_code error;
    std::filesystem::remove(file_, error);
    // A file already gone counts as removed, so clearing twice succeeds.
    if (error && error != std::errc::no_such_file_or_directory)
        return fail_with("Failed to delete Feishu credentials: ", error.message());
    return {};
}

}  // namespace mivora
