/*
 * Seals settings values with AES-256-GCM under a per-user key and opens them again. The stored
 * form is kProtectedValuePrefix and then base64 of nonce, ciphertext and tag, and the purpose is
 * bound in as associated data, so a value opens only under the purpose it was sealed with. The
 * per-user chain takes the key from the secret service or from a private key file created once and
 * shared between processes; DataProtection caches it under its mutex and does the cipher work
 * outside the lock on a copy that is then wiped.
 */
#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/paths.hpp"
#include "core/random.hpp"
#include "platform/secret_service.hpp"

namespace mivora::platform {

namespace {

// Sealed bytes are 12 of nonce, the ciphertext as long as the clear text, and 16 of tag: 5 clear
// bytes make 33, which base64 writes as 44 characters.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// While this long has not passed since a failed key lookup, the same failure is returned without
// asking the source again.
constexpr std::chrono::seconds kRetryAfterFailure{30};

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const unsigned char* data, std::size_t size) {
    std::string out;
    // Every started group of 3 bytes gives 4 characters: 4 bytes give 8, the last 2 of them
    // padding.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    // One leftover byte gives two characters and "=="; two give three characters and "=".
    if (size - i == 1) {
        std::uint32_t v = data[i] << 16;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict decoding: padded, canonical, nothing but the alphabet.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    // Padded input always has a multiple of 4 characters; anything else is refused.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        // Padding counts only in the last group and only from its end; a "=" anywhere else fails
        // base64_value and the text is refused.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (int j = 0; j < 4; ++j) {
            int d;
            if (j >= 4 - pad) d = 0;
            else if ((d = base64_value(text[i + j])) < 0) return std::nullopt;
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<unsigned char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<unsigned char>(v >> 8));
        if (pad < 1) out.push_back(static_cast<unsigned char>(v));
        // Canonical form: the bits under the padding are zero.
        if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return std::nullopt;
    }
    return out;
}

struct CipherContext {
    // May be null when allocation fails; the cipher code checks c.ctx first, and
    // EVP_CIPHER_CTX_free accepts null.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

std::string errno_text(int err) { return std::strerror(err); }

// Syncs the folder so that a rename into it survives a crash as well as the file's own data.
Unit fsync_parent(const std::filesystem::path& file) {
    int fd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(errno_text(err));
    return {};
}

}  // namespace

bool is_protected_value(std::string_view stored) { return stored.starts_with(kProtectedValuePrefix); }

// ---- key file ------------------------------------------------------------------------------------

Result<std::optional<ProtectionKey>> KeyFileKeySource::read_existing() const {
    // ENOENT means no key yet and yields an empty optional; O_NOFOLLOW makes a link at the name an
    // error instead of being followed.
    int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<ProtectionKey>{};
        return fail(fmt::format("cannot open the settings protection key file {}: {}", file_.string(), errno_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail(fmt::format("cannot inspect the settings protection key file {}: {}", file_.string(), errno_text(err)));
    }
    auto refuse = [&](std::string_view why) {
        ::close(fd);
        return fail(fmt::format("refusing the settings protection key file {}: {}", file_.string(), why));
    };
    // A key file is accepted only as a regular file of the effective user with no group or other
    // bits and exactly the key's size.
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    if (st.st_uid != ::geteuid()) return refuse("owned by another user");
    if ((st.st_mode & 077) != 0) return refuse("readable or writable by other users");
    ProtectionKey key{};
    if (st.st_size != static_cast<off_t>(key.size())) return refuse("wrong size");
    std::size_t got = 0;
    // EINTR retries; an end of file or error before every byte is read wipes the partial key.
    while (got < key.size()) {
        ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            OPENSSL_cleanse(key.data(), key.size());
            return refuse("short read");
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return std::optional<ProtectionKey>(key);
}

bool KeyFileKeySource::is_temp_name(std::string_view key_file_name, std::string_view name) {
    // Recognises leftovers of create: the key file's name, then ".tmp-" and a hex suffix, judged
    // by is_random_suffix.
    return name.starts_with(key_file_name) &&
           is_random_suffix(name.substr(key_file_name.size()), ".tmp-", 32, is_ascii_hex_digit);
}

Result<ProtectionKey> KeyFileKeySource::create() const {
    if (auto made = create_private_dir(file_.parent_path()); !made)
        return fail(fmt::format("cannot create the folder of the settings protection key: {}", made.error()));
    ProtectionKey key{};
    secure_random_bytes(key.data(), key.size());
    // Written under a temporary name and moved into place without replacing, so two processes that
    // start at once agree on one key.
    std::filesystem::path temp = file_;
    // A random suffix and O_EXCL keep concurrent creators from sharing or overwriting one
    // temporary file.
    temp += fmt::format(".tmp-{}", random_hex128());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("cannot write the settings protection key file: {}", errno_text(errno)));
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        OPENSSL_cleanse(key.data(), key.size());
        return fail(fmt::format("cannot write the settings protection key file: {}", errno_text(err)));
    };
    // Sets 0600 exactly, whatever the umask took from the open mode.
    if (::fchmod(fd, 0600) != 0) return abandon(errno);
    std::size_t put = 0;
    while (put < key.size()) {
        ssize_t n = ::write(fd, key.data() + put, key.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon(n < 0 ? errno : EIO);
        put += static_cast<std::size_t>(n);
    }
    // The key is on disk before its name appears, so a crash does not leave an empty key file in
    // place.
    if (::fsync(fd) != 0) return abandon(errno);
    ::close(fd);
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, file_.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        OPENSSL_cleanse(key.data(), key.size());
        // EEXIST means another process placed its key first; that key is read and returned so both
        // use the same one.
        if (err != EEXIST) return fail(fmt::format("cannot write the settings protection key file: {}", errno_text(err)));
        auto existing = read_existing();
        if (!existing) return fail(existing.error());
        if (!*existing) return fail("the settings protection key file vanished while it was created");
        return **existing;
    }
    if (auto synced = fsync_parent(file_); !synced)
        return fail(fmt::format("cannot write the settings protection key file: {}", synced.error()));
    return key;
}

Result<ProtectionKey> KeyFileKeySource::obtain_key() {
    auto existing = read_existing();
    if (!existing) return fail(existing.error());
    // A missing file is created; an unreadable or refused one is an error and is never replaced.
    if (*existing) return **existing;
    return create();
}

// ---- per-user chain ------------------------------------------------------------------------------

Result<ProtectionKey> PerUserKeySource::obtain_key() {
    bool service = store_ && store_->available();
    std::optional<std::string> lookup_error;
    if (service) {
        auto found = store_->lookup();
        if (found && *found) return **found;
        // A failed lookup counts as an error only if the service is still available afterwards; if
        // it went away, the key file decides as though there were no service.
        if (!found) {
            service = store_->available();
            if (service) lookup_error = found.error();
        }
    }
    auto from_file = file_.read_existing();
    if (!from_file) return fail(from_file.error());
    // A key already in the file wins even over a lookup error from the service.
    if (*from_file) return **from_file;
    if (lookup_error) return fail(*lookup_error);
    // Service available but holding no key, and no file: a new key is made and kept in the service
    // only, not in a file.
    if (service) {
        ProtectionKey key{};
        secure_random_bytes(key.data(), key.size());
        if (auto stored = store_->store(key); !stored) {
            OPENSSL_cleanse(key.data(), key.size());
            return fail(stored.error());
        }
        return key;
    }
    // No service: the key lives in the file, created here on first use.
    return file_.create();
}

Result<std::filesystem::path> default_key_file_path() {
    auto dir = app_data_dir();
    if (!dir) return fail(dir.error());
    return *dir / std::string(kKeyFileName);
}

namespace {

// Resolves the key file's place when the key is first needed, so that a process whose data folder
// cannot be resolved still starts.
class DefaultKeySource final : public ProtectionKeySource {
public:
    Result<ProtectionKey> obtain_key() override {
        // inner_ stays null when the path cannot be resolved, so the next call tries again.
        if (!inner_) {
            auto path = default_key_file_path();
            if (!path) return fail(path.error());
            inner_ = std::make_unique<PerUserKeySource>(make_secret_service_store(), *path);
        }
        return inner_->obtain_key();
    }

private:
    std::unique_ptr<PerUserKeySource> inner_;
};

std::mutex g_shared_mutex;
std::shared_ptr<DataProtection> g_shared;

}  // namespace

std::unique_ptr<ProtectionKeySource> make_default_key_source() { return std::make_unique<DefaultKeySource>(); }

// ---- protection ----------------------------------------------------------------------------------

Result<ProtectionKey> DataProtection::key() {
    // Called with mutex_ held.
    if (key_) return *key_;
    const auto now = std::chrono::steady_clock::now();
    // With a failure at 0 s, a call at 10 s returns that failure at once and a call at 31 s asks
    // the source again.
    if (failed_at_ && now - *failed_at_ < kRetryAfterFailure) return fail(failure_);
    auto obtained = source_ ? source_->obtain_key() : Result<ProtectionKey>(fail("no protection key source"));
    if (!obtained) {
        failed_at_ = now;
        failure_ = obtained.error();
        return fail(failure_);
    }
    failed_at_.reset();
    key_ = *obtained;
    // The key is kept only in key_; the returned copy is wiped.
    OPENSSL_cleanse(obtained->data(), obtained->size());
    return *key_;
}

Result<std::string> DataProtection::protect(std::string_view clear, std::string_view purpose) {
    ProtectionKey key;
    {
        std::lock_guard lock(mutex_);
        auto k = this->key();
        if (!k) return fail(k.error());
        // Copied out under the lock so the cipher work below does not hold it; the copy is wiped
        // after use.
        key = *k;
    }
    std::vector<unsigned char> sealed(kNonceSize + clear.size() + kTagSize);
    // A fresh random nonce per value, so sealing the same text twice gives different results.
    secure_random_bytes(sealed.data(), kNonceSize);
    CipherContext c;
    int len = 0;
    // purpose goes in as associated data: it is authenticated but not stored, so unprotect must be
    // given the same string. GCM writes every byte in Update, so Final adds none and the tag lands
    // right after the ciphertext.
    bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), sealed.data()) == 1 &&
              EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(purpose.data()),
                                static_cast<int>(purpose.size())) == 1 &&
              EVP_EncryptUpdate(c.ctx, sealed.data() + kNonceSize, &len,
                                reinterpret_cast<const unsigned char*>(clear.data()), static_cast<int>(clear.size())) == 1 &&
              EVP_EncryptFinal_ex(c.ctx, sealed.data() + kNonceSize + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, sealed.data() + kNonceSize + clear.size()) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) return fail("encryption failed");
    std::string out(kProtectedValuePrefix);
    out += base64_encode(sealed.data(), sealed.size());
    return out;
}

Result<std::string> DataProtection::unprotect(std::string_view stored, std::string_view purpose) {
    if (!is_protected_value(stored)) return fail("not a protected value");
    auto sealed = base64_decode(stored.substr(kProtectedValuePrefix.size()));
    // Even an empty clear text seals to 28 bytes, so anything shorter cannot hold nonce and tag.
    if (!sealed || sealed->size() < kNonceSize + kTagSize) return fail("malformed protected value");
    ProtectionKey key;
    {
        std::lock_guard lock(mutex_);
        auto k = this->key();
        if (!k) return fail(k.error());
        key = *k;
    }
    const std::size_t body = sealed->size() - kNonceSize - kTagSize;
    std::string clear(body, '\0');
    CipherContext c;
    int len = 0;
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), sealed->data()) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(purpose.data()),
                                static_cast<int>(purpose.size())) == 1 &&
              EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(clear.data()), &len,
                                sealed->data() + kNonceSize, static_cast<int>(body)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, sealed->data() + kNonceSize + body) == 1 &&
              EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(clear.data()) + len, &len) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) {
        OPENSSL_cleanse(clear.data(), clear.size());
        return fail("the protected value does not open with this user's key");
    }
    return clear;
}

std::shared_ptr<DataProtection> DataProtection::shared() {
    std::lock_guard lock(g_shared_mutex);
    if (!g_shared) g_shared = std::make_shared<DataProtection>(make_default_key_source());
    return g_shared;
}

void DataProtection::set_shared(std::shared_ptr<DataProtection> protection) {
    std::lock_guard lock(g_shared_mutex);
    // Holders of the previous instance keep it; only later shared() calls see the new one.
    g_shared = std::move(protection);
}

}  // namespace mivora::platform
