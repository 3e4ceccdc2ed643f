/*
 * Wires the remote-notification IPC commands to the credential store and Feishu delivery. Each
 * command first checks the provider name and then works on the default store. The three credential
 * commands run on one shared serial queue. Sending is asynchronous and does its proxy lookup,
 * credential read and post on the blocking pool. Saving keeps the stored secret when no secret is
 * given. Every credential command answers with the status the interface may show.
 */
#include "features/remote_notifications/remote_notification_commands.hpp"

#include "core/time.hpp"
#include "core/utf8_text.hpp"
#include "ipc/serial_queue.hpp"
#include "network/network_proxy.hpp"

namespace mivora {
namespace {

// The credential commands run one after another, in arrival order, off the main thread: a status
// read after a save sees it, and a save never overtakes a clear asked for before it.
ipc::SerialQueue& credential_queue() {
    // A function-local static built on first use, so all three credential commands share one
    // queue.
    static ipc::SerialQueue queue;
    return queue;
}

// The provider is checked before the application's store is looked for, so an unsupported one is
// refused before anything is read.
template <class T, class Fn>
Result<T> with_default_store(std::string_view provider, Fn&& fn) {
    if (auto p = parse_remote_notification_provider(provider); !p) return fail(p.error());
    auto store = FeishuCredentialStore::open_default();
    if (!store) return fail(store.error());
    return fn(*store);
}

// Runs `fn` on the blocking pool; a worker that throws gives the delivery's own failure text.
template <class T>
Result<T> on_blocking_worker(TaskRuntime& runtime, std::function<Result<T>()> fn) {
    return runtime.run_blocking<T>("send_remote_notification", [fn = std::move(fn)]() -> Result<T> {
        // Exceptions thrown by fn become failures instead of leaving the worker; the task label
        // and failure text are the send command's, its only caller here.
        try {
            return fn();
        } catch (const std::exception& ex) {
            return fail_with("Feishu delivery task failed: ", ex.what());
        } catch (...) {
            return fail("Feishu delivery task failed: unknown failure");
        }
    });
}

}  // namespace

Result<FeishuCredentialStatus> get_remote_notification_config(const FeishuCredentialStore& store,
                                                              std::string_view provider) {
    if (auto p = parse_remote_notification_provider(provider); !p) return fail(p.error());
    // A damaged or unreadable entry is an error here, not "not configured".
    auto stored = store.read();
    if (!stored) return fail(stored.error());
    return feishu_credential_status(*stored, store.secure_storage_available());
}

Result<FeishuCredentialStatus> save_remote_notification_credentials(const FeishuCredentialStore& store,
                                                                    std::string_view provider,
                                                                    std::string_view webhook_url,
                                                                    const std::optional<std::string>& signing_secret) {
    if (auto p = parse_remote_notification_provider(provider); !p) return fail(p.error());
    // The address is validated before the store is read, so an invalid address never touches the
    // disk.
    if (auto valid = validate_feishu_webhook_url(webhook_url); !valid) return fail(valid.error());
    // The store is read first so that an omitted secret can keep the stored one; a damaged entry
    // blocks the save.
    auto stored = store.read();
    if (!stored) return fail(stored.error());

    FeishuCredentials next;
    next.webhook_url = std::string(trim_unicode_space(webhook_url));
    // Secret rules: absent keeps the stored secret (none when nothing is stored); given but blank,
    // such as "  ", clears it; otherwise it is stored trimmed.
    if (!signing_secret) {
        if (*stored) next.signing_secret = (*stored)->signing_secret;
    } else if (auto trimmed = trim_unicode_space(*signing_secret); !trimmed.empty()) {
        next.signing_secret = std::string(trimmed);
    }
    if (auto written = store.write(next); !written) return fail(written.error());
    // A successful write needed the protection key, so storage is reported available without a new
    // probe.
    return feishu_credential_status(next, true);
}

Result<FeishuCredentialStatus> clear_remote_notification_credentials(const FeishuCredentialStore& store,
                                                                     std::string_view provider) {
    if (auto p = parse_remote_notification_provider(provider); !p) return fail(p.error());
    if (auto removed = store.remove(); !removed) return fail(removed.error());
    // After removal the status is the empty one, with a fresh probe of the key.
    return feishu_credential_status(std::nullopt, store.secure_storage_available());
}

Result<FeishuSendResult> send_remote_notification(const FeishuCredentialStore& store, std::string_view provider,
                                                  const FeishuNotificationPayload& payload, Database& database,
                                                  TaskRuntime& runtime, const FeishuDeliveryOptions& options) {
    if (auto p = parse_remote_notification_provider(provider); !p) return fail(p.error());
    // Resolving the proxy reads the database, so it runs on the blocking pool; a proxy failure is
    // reported before the payload is checked.
    auto proxy = runtime.run_blocking<ResolvedNetworkProxy>("send_remote_notification",
                                                            [&database] { return resolve_stored_network_proxy(database); });
    if (!proxy) return fail(proxy.error());
    if (auto valid = validate_feishu_payload(payload); !valid) return fail(valid.error());
    // Reading the entry and the blocking post both run on the worker; the result is the Unix time
    // in milliseconds when delivery succeeded.
    auto delivered = on_blocking_worker<std::int64_t>(runtime, [&]() -> Result<std::int64_t> {
        auto stored = store.read();
        if (!stored) return fail(stored.error());
        // Nothing stored is a failure for sending, whereas the status command reports it as not
        // configured.
        if (!*stored) return fail("Feishu webhook is not configured");
        if (auto sent = deliver_feishu_notification(**stored, payload, *proxy, options); !sent) return fail(sent.error());
        return now_unix_ms();
    });
    if (!delivered) return fail(delivered.error());
    return FeishuSendResult{*delivered};
}

void register_remote_notification_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // Reading the entry may wait on the Secret Service for the protection key and touches the disk,
    // so the three credential rows queue their bodies (see credential_queue).
    t.sync("get_remote_notification_config", queued(credential_queue(), [](std::string provider) {
               return with_default_store<FeishuCredentialStatus>(provider, [&](const FeishuCredentialStore& store) {
                   return get_remote_notification_config(store, provider);
               });
           }),
           answer_later<FeishuCredentialStatus>(), arg<std::string>("provider"));
    // The secret argument is optional, so leaving it out keeps the stored secret (see
    // save_remote_notification_credentials).
    t.sync("save_remote_notification_credentials",
           queued(credential_queue(),
                  [](std::string provider, std::string webhook_url, std::optional<std::string> signing_secret) {
                      return with_default_store<FeishuCredentialStatus>(provider, [&](const FeishuCredentialStore& store) {
                          return save_remote_notification_credentials(store, provider, webhook_url, signing_secret);
                      });
                  }),
           answer_later<FeishuCredentialStatus>(), arg<std::string>("provider"), arg<std::string>("webhookUrl"),
           arg<std::optional<std::string>>("signingSecret"));
    t.sync("clear_remote_notification_credentials", queued(credential_queue(), [](std::string provider) {
               return with_default_store<FeishuCredentialStatus>(provider, [&](const FeishuCredentialStore& store) {
                   return clear_remote_notification_credentials(store, provider);
               });
           }),
           answer_later<FeishuCredentialStatus>(), arg<std::string>("provider"));
    // Sending is not on the credential queue, so it can run while a credential command is queued;
    // it reads the entry only inside its worker.
    t.async("send_remote_notification",
            [](std::string provider, FeishuNotificationPayload payload, std::reference_wrapper<Database> database) {
                return with_default_store<FeishuSendResult>(provider, [&](const FeishuCredentialStore& store) {
                    // Uses the shared task runtime and the database handed in as command state.
                    return send_remote_notification(store, provider, payload, database.get(), TaskRuntime::shared());
                });
            },
            arg<std::string>("provider"), arg<FeishuNotificationPayload>("payload"), state<Database>("database"));
}

}  // namespace mivora
