/*
 * Wires the two session title commands into the command table. generate_session_title answers
 * later: at once for terminal sessions or cached titles, otherwise when a shared title generation
 * ends. read_codex_session_titles reads Codex's index on the blocking pool.
 */
#include "agents/session_titles/session_title_commands.hpp"

#include "agents/session_titles/codex_session_titles.hpp"
#include "agents/session_titles/title_derivation.hpp"

namespace mivora {

Result<ipc::Pending> generate_session_title(ipc::Answer<std::string> answer, std::string prompt, std::string path,
                                            std::optional<std::string> session_kind,
                                            const std::function<TitleGenerationState&()>& state) {
    // A terminal session's title is derived locally from the prompt, with no process run; if no
    // title can be derived, the command fails.
    if (session_kind == "terminal") {
        auto title = derive_session_title(prompt, false);
        if (!title) return fail(std::string(kTitleFromInputFailed));
        answer.resolve(std::move(*title));
        return ipc::Pending{};
    }
    // The call waits without a thread: the generation answers it when it ends.
    auto immediate = state().request(prompt, path,
                                     {.deliver = [answer](Result<std::string> outcome) mutable { answer.settle(std::move(outcome)); },
                                      .gone = [answer] { return answer.answered(); }});
    // A cached title or a refusal comes back right away and settles the answer here; nullopt means
    // the waiter was queued, and its deliver settles it later. gone reports an already answered
    // call, so finish skips it.
    if (immediate) answer.settle(std::move(*immediate));
    return ipc::Pending{};
}

Result<std::map<std::string, std::string>> read_codex_session_titles(std::vector<std::string> session_ids) {
    // The disk read runs on the blocking pool under this task name instead of on the calling
    // thread.
    return TaskRuntime::shared().run_blocking<std::map<std::string, std::string>>(
        "read_codex_session_titles", [ids = std::move(session_ids)] { return read_codex_thread_names(ids); });
}

void register_session_title_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.async(
        "generate_session_title",
        [](Answer<std::string> answer, std::string prompt, std::string path, std::optional<std::string> session_kind) {
            // State is passed as a function, so TitleGenerationState::shared() is first built by a
            // non-terminal request.
            return generate_session_title(std::move(answer), std::move(prompt), std::move(path), std::move(session_kind),
                                          []() -> TitleGenerationState& { return TitleGenerationState::shared(); });
        },
        answer_later<std::string>(), arg<std::string>("prompt"), arg<std::string>("path"),
        arg<std::optional<std::string>>("sessionKind"));
    t.async("read_codex_session_titles", read_codex_session_titles, arg<std::vector<std::string>>("sessionIds"));
}

}  // namespace mivora
