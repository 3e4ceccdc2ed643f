#pragma once
// Delivery of one card to the stored Feishu webhook, through the user's proxy, with one retry.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "features/remote_notifications/feishu_card.hpp"
#include "features/remote_notifications/feishu_credentials.hpp"
#include "network/network_proxy.hpp"

namespace mivora {

struct FeishuDeliveryOptions {
    std::chrono::milliseconds request_timeout{5'000};  // each attempt, whole
    std::chrono::milliseconds retry_pause{250};
    std::function<std::int64_t()> unix_seconds;  // empty: the system clock
    std::string ca_file;                         // extra trust anchors (tests)
};

// Checks the stored address again, builds (and signs) the card and posts it: a failure before any
// answer, or a 5xx answer, is retried once after the pause with the same message. Success is a 2xx
// answer whose body has `code` 0. Blocks; the webhook address and the secret never appear in the
// error.
Unit deliver_feishu_notification(const FeishuCredentials& credentials, const FeishuNotificationPayload& payload,
                                 const ResolvedNetworkProxy& proxy, const FeishuDeliveryOptions& options = {});

// `text` with the webhook address, its token and the secret replaced by bullets.
std::string without_feishu_secrets(std::string text, const FeishuCredentials& credentials);

}  // namespace mivora
