#pragma once
// The tray menu's two texts follow the interface language. The tray registers this shared state
// object with the language its items show and the callback that sets an item's text; a settings
// save relabels the items through it when the saved language differs.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

inline constexpr std::string_view kTrayShowItemId = "background-show";
inline constexpr std::string_view kTrayQuitItemId = "background-quit";

struct TrayMenuLabels {
    std::string show;  // label of "background-show"
    std::string quit;  // label of "background-quit"
};

// "en" English, "ja" Japanese, anything else (the empty text included) Chinese.
TrayMenuLabels tray_menu_labels(std::string_view language);

class BackgroundTrayMenu {
public:
    // Sets the text of the menu item with the given id. Called with this object's lock held, from
    // the thread that runs the settings save (often the main thread): it must not wait for the main
    // thread itself.
    using SetItemText = std::function<Unit(std::string_view item_id, const std::string& text)>;

    explicit BackgroundTrayMenu(std::string language, SetItemText set_item_text = {})
        : language_(std::move(language)), set_item_text_(std::move(set_item_text)) {}

    // Installs (or replaces) the callback once the tray's items exist.
    void install_relabel(SetItemText set_item_text);

    // The language whose labels the items show.
    std::string language() const;

    // When `language` differs from the shown one (exact comparison), sets the show item's text and
    // then the quit item's; only when both succeed is `language` kept, so a failed relabel is tried
    // again by the next save. Without a callback nothing changes. Failures are not reported.
    void show_language(const std::string& language);

private:
    mutable std::mutex mutex_;
    std::string language_;
    SetItemText set_item_text_;
};

}  // namespace mivora
