#pragma once
// The remote-notification commands: the stored credentials' status, save and clear, and sending a
// card. Only the Feishu provider is implemented.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_codec.hpp"
#include "core/task_runtime.hpp"
#include "database/database.hpp"
#include "features/remote_notifications/feishu_card.hpp"
#include "features/remote_notifications/feishu_credentials.hpp"
#include "features/remote_notifications/feishu_delivery.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

struct FeishuSendResult {
    std::int64_t delivered_at = 0;  // ms since the Unix epoch
};

Result<FeishuCredentialStatus> get_remote_notification_config(const FeishuCredentialStore& store,
                                                              std::string_view provider);

// A null secret keeps the stored one; an empty or blank one removes it; any other is stored trimmed.
// A stored entry that cannot be read blocks saving until it is cleared.
Result<FeishuCredentialStatus> save_remote_notification_credentials(const FeishuCredentialStore& store,
                                                                    std::string_view provider,
                                                                    std::string_view webhook_url,
                                                                    const std::optional<std::string>& signing_secret);

Result<FeishuCredentialStatus> clear_remote_notification_credentials(const FeishuCredentialStore& store,
                                                                     std::string_view provider);

// Runs on a task worker; the proxy, the credentials and the delivery go to `runtime`'s blocking pool.
Result<FeishuSendResult> send_remote_notification(const FeishuCredentialStore& store, std::string_view provider,
                                                  const FeishuNotificationPayload& payload, Database& database,
                                                  TaskRuntime& runtime, const FeishuDeliveryOptions& options = {});

// The four commands.
void register_remote_notification_commands(ipc::CommandTable& table);

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::FeishuSendResult> {
    static constexpr std::string_view name = "FeishuSendResult";
    static constexpr auto fields = std::make_tuple(field("deliveredAt", &FeishuSendResult::delivered_at));
};
