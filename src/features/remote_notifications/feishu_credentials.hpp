#pragma once
// The stored Feishu credentials: one entry, the credentials' JSON protected by DataProtection
// (purpose "Mivora/FeishuNotification") in a file of mode 0600 in the application-data folder,
// replaced whole on every write. Neither the webhook address nor the secret ever appears in an
// error text; the interface learns only the status with its endpoint hint.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "platform/data_protection.hpp"

namespace mivora {

inline constexpr std::string_view kFeishuCredentialPurpose = "Mivora/FeishuNotification";
inline constexpr std::string_view kFeishuCredentialFileName = "feishu-notification.credential";

struct FeishuCredentials {
    std::string webhook_url;                    // trimmed
    std::optional<std::string> signing_secret;  // trimmed; none when the bot has none
};

struct FeishuCredentialStatus {
    bool configured = false;
    std::optional<std::string> endpoint_hint;
    bool signing_secret_configured = false;
    bool secure_storage_available = false;
};

// The status the interface sees of `credentials` (none: not configured).
FeishuCredentialStatus feishu_credential_status(const std::optional<FeishuCredentials>& credentials,
                                                bool secure_storage_available);

// {"webhookUrl", "signingSecret"}: the secret written as null when there is none.
std::string encode_feishu_credentials(const FeishuCredentials& credentials);
// The credentials of that JSON; the error names what is wrong, never the text.
Result<FeishuCredentials> decode_feishu_credentials(std::string_view text);

class FeishuCredentialStore {
public:
    FeishuCredentialStore(std::filesystem::path file, std::shared_ptr<platform::DataProtection> protection)
        : file_(std::move(file)), protection_(std::move(protection)) {}

    // The application's store: the entry in the application-data folder, the shared protection.
    static Result<FeishuCredentialStore> open_default();

    // Whether the protection key can be had; without it nothing is stored.
    bool secure_storage_available() const;

    // None when nothing is stored; an error when the entry cannot be read or is damaged.
    Result<std::optional<FeishuCredentials>> read() const;
    // Replaces the entry; the previous one stays when this fails.
    Unit write(const FeishuCredentials& credentials) const;
    // Removes the entry; nothing stored counts as done.
    Unit remove() const;

    const std::filesystem::path& path() const { return file_; }

private:
    std::filesystem::path file_;
    std::shared_ptr<platform::DataProtection> protection_;
};

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::FeishuCredentialStatus> {
    static constexpr std::string_view name = "FeishuCredentialStatus";
    static constexpr auto fields =
        std::make_tuple(field("configured", &FeishuCredentialStatus::configured),
                        field("endpointHint", &FeishuCredentialStatus::endpoint_hint),
                        field("signingSecretConfigured", &FeishuCredentialStatus::signing_secret_configured),
                        field("secureStorageAvailable", &FeishuCredentialStatus::secure_storage_available));
};
