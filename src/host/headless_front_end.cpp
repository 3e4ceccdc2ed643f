/*
 * A front end that draws nothing. Its loop sleeps on a condition variable until wake() or quit()
 * and runs the drain callback once per wake-up, and it accepts window creation and changes without
 * effect. The file also holds the base FrontEnd defaults: page_address returns the window's url,
 * evaluate_script and choose_folder fail, and choose_file answers from a file that the environment
 * names. make_headless_front_end hands out the headless one.
 */
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "host/app.hpp"
#include "host/front_end.hpp"

namespace mivora::host {

namespace {

class HeadlessFrontEnd final : public FrontEnd {
public:
    bool headless() const override { return true; }
    Unit create_window(App&, const std::shared_ptr<Window>&) override { return {}; }
    void window_changed(App&, const std::shared_ptr<Window>&, WindowOp) override {}

    void run(std::function<void()> drain) override {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // woken_ is a flag, not a count, so several wake() calls made before the loop
                // takes the lock produce one drain. quit_ is tested first, so a wake-up still
                // pending after quit() is dropped.
                cv_.wait(lock, [&] { return quit_ || woken_; });
                if (quit_) return;
                woken_ = false;
            }
            // drain runs with the lock released, so it may call wake() or quit() itself without
            // blocking on mutex_.
            drain();
        }
    }

    void wake() override {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        cv_.notify_one();
    }

    // Nothing is drawn, so no window of this process has a native id; end-to-end tests name the
    // X window of the browser that shows a window's page in the file MIVORA_WINDOW_HANDLE_FILE
    // names (lines "<label> <id>", the id in decimal or 0x hex), read at each call.
    std::optional<std::uint64_t> native_window_handle(const std::shared_ptr<Window>& window) override {
        const char* file = std::getenv("MIVORA_WINDOW_HANDLE_FILE");
        if (file == nullptr || *file == '\0') return std::nullopt;
        std::ifstream in(file);
        std::string label, id;
        // Only the first line carrying this label counts. A malformed or zero id there gives no
        // handle, even if a later line has the same label.
        while (in >> label >> id) {
            if (label != window->label()) continue;
            try {
                std::size_t used = 0;
                // Base 0 lets stoull take decimal, 0x hex, and also octal with a leading 0, so
                // "0x1f" gives 31. used must cover the whole token, so "12abc" is refused.
                const auto value = std::stoull(id, &used, 0);
                if (used == id.size() && value != 0) return value;
            } catch (const std::exception&) {
            }
            return std::nullopt;
        }
        return std::nullopt;
    }

    void quit() override {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        cv_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
    bool quit_ = false;
};

}  // namespace

Result<std::string> FrontEnd::page_address(const std::shared_ptr<Window>& window) { return window->url(); }

Unit FrontEnd::evaluate_script(const std::shared_ptr<Window>&, std::string, std::function<void(std::optional<std::string>)>) {
    return fail("Script evaluation is not available without a desktop web view");
}

void FrontEnd::choose_folder(App&, const std::shared_ptr<Window>&, const std::optional<std::string>&, FolderChoice done) {
    done(fail(std::string(kFolderPickerUnavailable)));
}

void FrontEnd::choose_file(App&, const std::shared_ptr<Window>&, const FileDialogRequest&, FolderChoice done) {
    // Only the first line of the answer file is read and the request's filters are ignored. An
    // empty line means the user cancelled (an empty optional), "/tmp/a.txt" is chosen as given,
    // "a.txt" is refused, and a missing or unreadable file reports kFileDialogUnavailable.
    const char* answers = std::getenv("MIVORA_DIALOG_ANSWER_FILE");
    if (answers == nullptr || *answers == '\0') {
        done(fail(std::string(kFileDialogUnavailable)));
        return;
    }
    std::ifstream in(answers);
    std::string line;
    if (!in || !std::getline(in, line)) {
        done(fail(std::string(kFileDialogUnavailable)));
        return;
    }
    if (line.empty()) {
        done(std::optional<std::string>());
        return;
    }
    if (line.front() != '/') {
        done(fail("the chosen file is not on this computer's file system"));
        return;
    }
    done(std::optional<std::string>(line));
}

std::unique_ptr<FrontEnd> make_headless_front_end() { return std::make_unique<HeadlessFrontEnd>(); }

}  // namespace mivora::host
