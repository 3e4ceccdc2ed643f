#pragma once
// The global voice shortcut: one registered key combination whose press and release drive the
// voice worker from anywhere on the desktop ("voice-global-shortcut-trigger" with "press" or
// "release"), and the state announcements the main window follows ("voice-global-shortcut-state").
//
// The system facility (platform/global_shortcuts.hpp) is shared state under
// `platform::GlobalShortcuts`; without one every registration fails as it does headless.
// `VoiceShortcutState`'s lock is held only to read, take or store the shortcut, never while the
// facility registers or unregisters; events are emitted outside it. The handler runs on the
// facility's own thread.
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "features/background/shutdown_services.hpp"
#include "host/app.hpp"
#include "platform/global_shortcuts.hpp"

namespace mivora {

inline constexpr std::string_view kVoiceShortcutStateEvent = "voice-global-shortcut-state";
inline constexpr std::string_view kVoiceShortcutTriggerEvent = "voice-global-shortcut-trigger";

class VoiceShortcutState {
public:
    std::optional<platform::GlobalShortcut> get() const;
    // Takes the stored shortcut, leaving none.
    std::optional<platform::GlobalShortcut> take();
    void store(platform::GlobalShortcut shortcut);

private:
    mutable std::mutex mutex_;
    std::optional<platform::GlobalShortcut> shortcut_;
};

// {registered, shortcut, errorMessage}, in that order.
json voice_shortcut_status_json(bool registered, const std::optional<std::string>& shortcut,
                                const std::optional<std::string>& error_message);

// Where the shortcut code meets the application: the facility and the event sink.
struct VoiceShortcutHost {
    platform::GlobalShortcuts& facility;
    std::function<void(std::string_view event, const json& payload)> emit;
};

Unit unregister_voice_shortcut(VoiceShortcutState& state, platform::GlobalShortcuts& facility);
void emit_voice_shortcut_state(const VoiceShortcutHost& host, bool registered, const std::optional<std::string>& shortcut,
                               const std::optional<std::string>& error_message);
// Whether the shortcut is registered afterwards, or the failure text.
Result<bool> configure_voice_global_shortcut(VoiceShortcutState& state, const VoiceShortcutHost& host,
                                             const std::optional<std::string>& accelerator, bool enabled);
void handle_voice_global_shortcut(VoiceShortcutState& state, const VoiceShortcutHost& host,
                                  const platform::GlobalShortcut& shortcut, bool pressed);

// The facility registered at start-up, else a refusing one.
std::shared_ptr<platform::GlobalShortcuts> global_shortcuts_of(host::App& app);
VoiceShortcutHost voice_shortcut_host(host::App& app);

// Installs the facility's handler (once the application exists).
void install_voice_shortcut_handler(host::App& app);

// What closing the last workspace window does with the shortcut.
class VoiceShortcutCloser final : public VoiceShortcutControl {
public:
    void unregister_and_announce(host::App& app) override;
};

}  // namespace mivora
