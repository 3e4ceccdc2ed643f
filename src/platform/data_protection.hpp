#pragma once
// Protection of small secrets at rest (the voice credentials in the settings table).
//
// A protected value is "mivora-protected:v1:" followed by base64(nonce ‖ ciphertext ‖ tag) of
// AES-256-GCM under a per-user key. The key lives in the Secret Service when a session bus is there,
// otherwise in a key file of mode 0600 in the application-data folder. Once obtained it is kept in
// memory, so only the first protected value of a process waits on D-Bus or the disk.
//
// Nothing here logs a key or a value; error texts describe what failed, never the data.
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora::platform {

using ProtectionKey = std::array<unsigned char, 32>;

inline constexpr std::string_view kProtectedValuePrefix = "mivora-protected:v1:";

// True when `stored` carries the protected form's prefix (whether or not the rest is sound).
bool is_protected_value(std::string_view stored);

// Where the protection key comes from. Tests inject their own.
class ProtectionKeySource {
public:
    virtual ~ProtectionKeySource() = default;
    // The key, created and kept by the source on first use when it holds none yet.
    virtual Result<ProtectionKey> obtain_key() = 0;
};

// A key kept in one file of exactly 32 bytes, mode 0600, owned by this user. A file that others may
// read, that is not a regular file or that has another size is refused rather than used.
class KeyFileKeySource final : public ProtectionKeySource {
public:
    explicit KeyFileKeySource(std::filesystem::path file) : file_(std::move(file)) {}
    Result<ProtectionKey> obtain_key() override;

    // The key in the file, or none when the file does not exist.
    Result<std::optional<ProtectionKey>> read_existing() const;
    // Makes a fresh key and writes it without replacing a file that appeared meanwhile; when one
    // did, that file's key is the answer.
    Result<ProtectionKey> create() const;
    const std::filesystem::path& path() const { return file_; }
    // True for the name of the temporary file that create() writes for the key file `key_file_name`.
    static bool is_temp_name(std::string_view key_file_name, std::string_view name);

private:
    std::filesystem::path file_;
};

// A per-user secret store (the Secret Service); see secret_service.hpp for the real one.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // True when the store can be asked at all (a session bus is there and the library loads). It
    // turns false once a lookup has shown that nobody provides the service on that bus.
    virtual bool available() = 0;
    virtual Result<std::optional<ProtectionKey>> lookup() = 0;
    virtual Unit store(const ProtectionKey& key) = 0;
};

// The per-user key: the Secret Service's when it holds one; else an existing key file (made in an
// earlier run without a Secret Service, so its values stay readable); else a new key in the Secret
// Service when it answered; else, with no Secret Service at all (no bus, or nobody providing the
// service on it), a new key file. When the Secret Service is there but its lookup fails (a locked
// keyring, a dismissed prompt) and no key file exists, the failure is the answer: a new key then
// would make the values stored under the real one unreadable for good.
class PerUserKeySource final : public ProtectionKeySource {
public:
    PerUserKeySource(std::unique_ptr<SecretStore> store, std::filesystem::path key_file)
        : store_(std::move(store)), file_(std::move(key_file)) {}
    Result<ProtectionKey> obtain_key() override;

private:
    std::unique_ptr<SecretStore> store_;
    KeyFileKeySource file_;
};

// "<application-data folder>/settings-protection.key".
Result<std::filesystem::path> default_key_file_path();
inline constexpr std::string_view kKeyFileName = "settings-protection.key";

// The Secret Service (when reachable) over the default key file.
std::unique_ptr<ProtectionKeySource> make_default_key_source();

class DataProtection {
public:
    explicit DataProtection(std::unique_ptr<ProtectionKeySource> source) : source_(std::move(source)) {}

    // The protected form of `clear`. `purpose` (the setting key) is bound into the ciphertext, so a
    // value copied to another key does not unprotect there.
    Result<std::string> protect(std::string_view clear, std::string_view purpose);
    // The clear text of a protected value made with the same purpose.
    Result<std::string> unprotect(std::string_view stored, std::string_view purpose);

    // The process-wide instance (the default key source, made on first use).
    static std::shared_ptr<DataProtection> shared();
    // Replaces the process-wide instance (tests); null restores the default on next use.
    static void set_shared(std::shared_ptr<DataProtection> protection);

private:
    Result<ProtectionKey> key();

    std::mutex mutex_;
    std::unique_ptr<ProtectionKeySource> source_;
    std::optional<ProtectionKey> key_;
    // A failed attempt is not repeated at once, so a run of loads does not each wait on D-Bus.
    std::optional<std::chrono::steady_clock::time_point> failed_at_;
    std::string failure_;
};

}  // namespace mivora::platform
