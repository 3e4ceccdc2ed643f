/*
 * Registers the voice rows of the command table, binding each handler to named arguments and
 * managed state. Live dictation uses four rows on one LiveAsrSessions registry, keyed by session
 * id. start_live_asr waits on the blocking pool, while the audio, finish and cancel rows are
 * synchronous and only hand work to the registry. Transcription, polishing and typing into the
 * focused window also run on the blocking pool. The two shortcut rows work on VoiceShortcutState
 * directly. Every network call gets its proxy through stored_proxy.
 */
#include "features/voice/voice_commands.hpp"

#include "database/database.hpp"
#include "features/voice/focused_input.hpp"
#include "features/voice/live_asr.hpp"
#include "features/voice/voice_polish.hpp"
#include "features/voice/voice_shortcut.hpp"
#include "features/voice/voice_transcription.hpp"
#include "network/network_proxy.hpp"

namespace mivora {
namespace {

// Returns a resolver rather than a resolved proxy, so the database is read only when the callee
// asks for it. The lambda holds a reference, so the database must outlive every call of the
// resolver.
voice::ProxyResolver stored_proxy(Database& database) {
    return [&database]() -> Result<ResolvedNetworkProxy> { return resolve_stored_network_proxy(database); };
}

}  // namespace

void register_voice_commands(ipc::CommandTable& t) {
    using namespace ipc;
    using voice::LiveAsrSessions;
    t.async("start_live_asr",
            [](std::reference_wrapper<App> app_ref, std::string session_id, std::string api_key, std::string model, std::string region,
               std::optional<std::string> language_context,
               std::reference_wrapper<LiveAsrSessions> sessions, std::reference_wrapper<Database> database) -> Unit {
                // The blocking pool: the start waits up to 15 s for the service.
                auto owner = sessions.get().shared_from_this();
                // shared_from_this needs the registry to be owned by a shared_ptr, and the owner
                // copy keeps it alive while the start blocks. The emit callback keeps a raw App
                // pointer, so the App must outlive every event the session emits.
                App* app = &app_ref.get();
                return TaskRuntime::shared().run_blocking<void>("start_live_asr", [&, owner]() -> Unit {
                    // Each event becomes JSON under kLiveAsrEvent. The emit's own result is
                    // dropped, so a delivery that fails is never seen by the session.
                    return owner->start(session_id, api_key, model, region, language_context,
                                        [app](const voice::LiveAsrEvent& event) {
                                            (void)app->emit(std::string(voice::kLiveAsrEvent),
                                                           voice::live_asr_event_json(event));
                                        },
                                        stored_proxy(database.get()));
                });
            },
            app_handle(), arg<std::string>("sessionId"), arg<std::string>("apiKey"), arg<std::string>("model"),
            arg<std::string>("region"), arg<std::optional<std::string>>("languageContext"),
            state<LiveAsrSessions>("liveAsrSessions"), state<Database>("database"));
    // The three feeding rows take the registry lock for one lookup and one push: no waiting.
    t.sync("send_live_asr_audio",
           [](std::string session_id, std::vector<std::uint8_t> audio, std::reference_wrapper<LiveAsrSessions> sessions) {
               // The audio vector is moved into the registry call, and whatever send_audio reports
               // becomes this row's result unchanged.
               return sessions.get().send_audio(session_id, std::move(audio));
           },
           arg<std::string>("sessionId"), arg<std::vector<std::uint8_t>>("audio"),
           state<LiveAsrSessions>("liveAsrSessions"));
    t.sync("finish_live_asr",
           [](std::string session_id, std::reference_wrapper<LiveAsrSessions> sessions) {
               // Finishing only queues the request. The final text arrives later as events, within
               // the session's finish limit.
               return sessions.get().finish(session_id);
           },
           arg<std::string>("sessionId"), state<LiveAsrSessions>("liveAsrSessions"));
    t.sync("cancel_live_asr",
           [](std::string session_id, std::reference_wrapper<LiveAsrSessions> sessions) -> Unit {
               // cancel returns nothing, so this row always answers success, whether or not the id
               // was registered.
               sessions.get().cancel(session_id);
               return {};
           },
           arg<std::string>("sessionId"), state<LiveAsrSessions>("liveAsrSessions"));
    t.async("transcribe_audio",
            [](std::string audio, std::string mime, std::string model, std::string key,
               std::optional<std::string> auth_mode, std::reference_wrapper<Database> database) {
                // The arguments are moved into one request that the blocking task reads. The
                // resolver goes along with it, so any proxy lookup runs on the pool thread.
                voice::TranscribeRequest request{std::move(audio), std::move(mime), std::move(model), std::move(key),
                                                 std::move(auth_mode)};
                return TaskRuntime::shared().run_blocking<std::string>("transcribe_audio", [&]() {
                    return voice::transcribe_audio(request, stored_proxy(database.get()));
                });
            },
            arg<std::string>("audioBase64"), arg<std::string>("mimeType"), arg<std::string>("model"),
            arg<std::string>("apiKey"), arg<std::optional<std::string>>("authMode"), state<Database>("database"));
    t.async("polish_voice_text",
            [](std::string text, std::string provider, std::string model, std::string key, std::string auth_mode,
               std::string region, std::string style, std::optional<std::string> instructions,
               std::reference_wrapper<Database> database) {
                voice::PolishRequest request{std::move(text),      std::move(provider), std::move(model),
                                             std::move(key),       std::move(auth_mode), std::move(region),
                                             std::move(style),     std::move(instructions)};
                // polish_voice_text checks the request before it calls the resolver, so bad input
                // never reads the stored proxy.
                return TaskRuntime::shared().run_blocking<std::string>("polish_voice_text", [&]() {
                    return voice::polish_voice_text(request, stored_proxy(database.get()));
                });
            },
            arg<std::string>("text"), arg<std::string>("provider"), arg<std::string>("polishModel"),
            arg<std::string>("apiKey"), arg<std::string>("authMode"), arg<std::string>("region"),
            arg<std::string>("style"), arg<std::optional<std::string>>("instructions"), state<Database>("database"));
    // Waits for the page's answer (up to 3 s) and types: the blocking pool.
    t.async("send_text_to_focused_window",
            [](std::string text, std::shared_ptr<host::Window> caller, std::reference_wrapper<App> app_ref) -> Unit {
                App* app = &app_ref.get();
                // The label is copied out before the hop to the pool, so the task holds strings
                // and the App pointer rather than the window.
                const std::string label = caller->label();
                return TaskRuntime::shared().run_blocking<void>("send_text_to_focused_window", [app, label, text]() -> Unit {
                    // The shell and the desktop input are looked up on the pool thread, just
                    // before the text is typed.
                    auto shell = app_focused_input_shell(*app);
                    auto input = desktop_input_of(*app);
                    return send_text_to_focused_window(text, label, shell, *input);
                });
            },
            arg<std::string>("text"), calling_window(), app_handle());
    // The facility's grab and ungrab are one round trip each to the X server on a connection of
    // their own (never the main loop's), so the row stays quick.
    t.sync("configure_voice_global_shortcut",
           [](std::reference_wrapper<VoiceShortcutState> state, std::optional<std::string> accelerator, bool enabled,
              std::reference_wrapper<App> app) {
               return configure_voice_global_shortcut(state.get(), voice_shortcut_host(app.get()), accelerator, enabled);
           },
           state<VoiceShortcutState>("state"), arg<std::optional<std::string>>("accelerator"), arg<bool>("enabled"),
           app_handle());
    t.sync("is_voice_global_shortcut_registered",
           [](std::reference_wrapper<VoiceShortcutState> state) -> Result<bool> { return state.get().get().has_value(); },
           state<VoiceShortcutState>("state"));
}

}  // namespace mivora
