/*
 * Keeps at most one voice shortcut registered and keeps the main window told of its state.
 * configure_voice_global_shortcut first unregisters whatever shortcut is stored, then parses,
 * registers and stores the new one, and emits a state event for each outcome except a failed
 * unregister or a parse failure. The handler, installed once on the facility, looks up
 * VoiceShortcutState on every press or release and forwards only the stored combination as a
 * trigger event. VoiceShortcutHost pairs the facility with an emitter bound to the app, so the
 * logic runs against any facility and event sink.
 */
#include "features/voice/voice_shortcut.hpp"

#include <fmt/format.h>

#include "core/utf8_text.hpp"

namespace mivora {

std::optional<platform::GlobalShortcut> VoiceShortcutState::get() const {
    std::lock_guard lock(mutex_);
    return shortcut_;
}

// Reads and resets under one hold of the lock, so two concurrent callers cannot both get the same
// shortcut to unregister.
std::optional<platform::GlobalShortcut> VoiceShortcutState::take() {
    std::lock_guard lock(mutex_);
    auto taken = shortcut_;
    shortcut_.reset();
    return taken;
}

void VoiceShortcutState::store(platform::GlobalShortcut shortcut) {
    std::lock_guard lock(mutex_);
    shortcut_ = shortcut;
}

json voice_shortcut_status_json(bool registered, const std::optional<std::string>& shortcut,
                                const std::optional<std::string>& error_message) {
    json out = json::object();
    out["registered"] = registered;
    out["shortcut"] = shortcut ? json(*shortcut) : json(nullptr);
    out["errorMessage"] = error_message ? json(*error_message) : json(nullptr);
    return out;
}

Unit unregister_voice_shortcut(VoiceShortcutState& state, platform::GlobalShortcuts& facility) {
    // The shortcut leaves the state before the facility is asked, so the state stays empty even
    // when the facility then refuses to unregister it.
    auto previous = state.take();
    if (!previous) return {};
    if (auto done = facility.unregister_shortcut(*previous); !done)
        return fail(fmt::format("注销旧的语音快捷键失败: {}", done.error()));
    return {};
}

void emit_voice_shortcut_state(const VoiceShortcutHost& host, bool registered, const std::optional<std::string>& shortcut,
                               const std::optional<std::string>& error_message) {
    host.emit(kVoiceShortcutStateEvent, voice_shortcut_status_json(registered, shortcut, error_message));
}

Result<bool> configure_voice_global_shortcut(VoiceShortcutState& state, const VoiceShortcutHost& host,
                                             const std::optional<std::string>& accelerator, bool enabled) {
    // The old registration is removed first even when the new accelerator is identical or the
    // feature is being disabled, so the state never tracks two combinations.
    if (auto removed = unregister_voice_shortcut(state, host.facility); !removed) return fail(removed.error());
    const std::string trimmed = accelerator ? std::string(trim_unicode_space(*accelerator)) : std::string();
    // A disabled feature or a blank accelerator (for example "  ", which trims to "") announces
    // "not registered" and returns false without parsing.
    if (!enabled || trimmed.empty()) {
        emit_voice_shortcut_state(host, false, std::nullopt, std::nullopt);
        return false;
    }
    auto shortcut = platform::parse_accelerator(trimmed);
    // A parse failure returns without any event, and the previous shortcut is already gone by this
    // point.
    if (!shortcut) return fail(fmt::format("语音快捷键格式无效: {}", shortcut.error()));
    if (auto registered = host.facility.register_shortcut(*shortcut); !registered) {
        std::string message = fmt::format("语音快捷键 {} 注册失败: {}", trimmed, registered.error());
        // The event carries the trimmed accelerator and the same message the caller receives.
        emit_voice_shortcut_state(host, false, trimmed, message);
        return fail(std::move(message));
    }
    // The shortcut is stored only after the facility accepted it, so the handler never matches a
    // combination that failed to register.
    state.store(*shortcut);
    emit_voice_shortcut_state(host, true, trimmed, std::nullopt);
    return true;
}

void handle_voice_global_shortcut(VoiceShortcutState& state, const VoiceShortcutHost& host,
                                  const platform::GlobalShortcut& shortcut, bool pressed) {
    auto registered = state.get();
    // Events for any other combination are ignored, including events that arrive after take()
    // emptied the state.
    if (!registered || *registered != shortcut) return;
    host.emit(kVoiceShortcutTriggerEvent, json{{"action", pressed ? "press" : "release"}});
}

std::shared_ptr<platform::GlobalShortcuts> global_shortcuts_of(host::App& app) {
    if (auto registered = app.try_state<platform::GlobalShortcuts>()) return registered;
    // A single fallback instance for the whole process, built on first use and returned whenever
    // the app has no registered facility.
    static const std::shared_ptr<platform::GlobalShortcuts> none = std::make_shared<platform::UnavailableGlobalShortcuts>();
    return none;
}

VoiceShortcutHost voice_shortcut_host(host::App& app) {
    auto facility = global_shortcuts_of(app);
    // The emitter captures app by reference and discards emit's result, so this host must not be
    // used after the app is gone.
    return VoiceShortcutHost{*facility, [&app](std::string_view event, const json& payload) {
                                 (void)app.emit(std::string(event), payload);
                             }};
}

void install_voice_shortcut_handler(host::App& app) {
    auto facility = global_shortcuts_of(app);
    facility->set_handler([&app](const platform::GlobalShortcut& shortcut, bool pressed) {
        // The state is looked up per event rather than captured, so presses that arrive before the
        // state exists are ignored.
        auto state = app.try_state<VoiceShortcutState>();
        if (!state) return;
        handle_voice_global_shortcut(*state, voice_shortcut_host(app), shortcut, pressed);
    });
}

void VoiceShortcutCloser::unregister_and_announce(host::App& app) {
    auto host = voice_shortcut_host(app);
    // A failure to unregister is dropped here, and the "not registered" event is sent even when no
    // state exists.
    if (auto state = app.try_state<VoiceShortcutState>()) (void)unregister_voice_shortcut(*state, host.facility);
    emit_voice_shortcut_state(host, false, std::nullopt, std::nullopt);
}

}  // namespace mivora
