/*
 * Maps a language code to the tray's two labels and guards the shown language and relabel callback
 * with one mutex. show_language builds the labels only when the language changes, then sets them
 * through the callback while the lock is held.
 */
#include "features/settings/background_tray_menu.hpp"

namespace mivora {

TrayMenuLabels tray_menu_labels(std::string_view language) {
    if (language == "en") return {"Show windows", "Quit Mivora"};
    if (language == "ja") return {"ウィンドウを表示", "Mivora を終了"};
    return {"显示窗口", "退出 Mivora"};
}

void BackgroundTrayMenu::install_relabel(SetItemText set_item_text) {
    std::lock_guard lock(mutex_);
    set_item_text_ = std::move(set_item_text);
}

std::string BackgroundTrayMenu::language() const {
    std::lock_guard lock(mutex_);
    return language_;
}

void BackgroundTrayMenu::show_language(const std::string& language) {
    std::lock_guard lock(mutex_);
    if (language == language_ || !set_item_text_) return;
    const TrayMenuLabels labels = tray_menu_labels(language);
    if (!set_item_text_(kTrayShowItemId, labels.show)) return;
    if (!set_item_text_(kTrayQuitItemId, labels.quit)) return;
    language_ = language;
}

}  // namespace mivora
