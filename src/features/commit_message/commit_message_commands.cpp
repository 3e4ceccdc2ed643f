/*
 * Registers the async IPC command that writes a commit message. The handler resolves the stored
 * network proxy from the database and runs run_commit_message_agent on the blocking pool. It then
 * settles the answer itself: it resolves with the text, or rejects with the error serialized as
 * JSON.
 */
#include "features/commit_message/commit_message_commands.hpp"

#include "database/database.hpp"
#include "features/commit_message/commit_message.hpp"
#include "network/network_proxy.hpp"

namespace mivora {

void register_commit_message_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.async("git_generate_commit_message",
            [](Answer<std::string> answer, std::string project, std::string agent, std::string rules,
               std::reference_wrapper<Database> database) -> Result<Pending> {
                // A failure is sent only when the answer has a responder; otherwise nothing is
                // sent.
                auto finish = [&answer](const AgentTextResult<std::string>& outcome) {
                    if (outcome) {
                        answer.resolve(*outcome);
                    } else if (answer.state() && answer.state()->responder) {
                        answer.state()->responder->reject(write_json_of(outcome.error()));
                    }
                };
                auto proxy = resolve_stored_network_proxy(database.get());
                if (!proxy) {
                    // A proxy that cannot be resolved fails as invalid input, and no git or agent
                    // work starts.
                    finish(std::unexpected(invalid_input_error(proxy.error())));
                    return Pending{};
                }
                auto ran = TaskRuntime::shared().run_blocking<AgentTextResult<std::string>>(
                    "", [project, agent, rules, proxy = *proxy]() -> Result<AgentTextResult<std::string>> {
                        return run_commit_message_agent(project, agent, rules, proxy);
                    });
                // If the blocking run itself fails, rather than the agent, the failure is reported
                // as the process-failed kind.
                if (!ran) finish(std::unexpected(new_agent_text_error(agent_text_kind::kProcessFailed, ran.error())));
                else finish(*ran);
                // Pending in every path, because the reply has already gone through `answer`.
                return Pending{};
            },
            answer_later<std::string>(), arg<std::string>("projectPath"), arg<std::string>("agentId"),
            arg<std::string>("profileInstructions"), state<Database>("database"));
}

}  // namespace mivora
