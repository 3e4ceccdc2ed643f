#pragma once
// The IPC command table and its argument reader.
//
// A command family registers its rows in its own table file, in dispatch order:
//
//     void register_window_commands(CommandTable& t) {
//         t.sync("get_window_project_context", get_window_project_context, calling_window(), state<WindowRegistry>());
//         t.async("open_project_window", open_project_window, arg<std::string>("path"), ...);
//     }
//
// The body is a plain function taking the typed parameters in reading order and returning Result<T>
// (or Unit, answered as null; or Result<Bytes>, answered as a raw binary body). It knows nothing of
// JSON or the bridge.
//
// A body that answers later (when a writer thread finishes, say) takes an `answer_later<T>()`
// parameter and returns Result<Pending>: it returns at once and answers through its Answer<T>.
//
// Which thread a row runs on is decided here, by its kind:
//
// - A `t.sync` row runs inline on the host's main thread: the event loop that also draws every
//   window and dispatches every call that arrives over the bridge. While it runs, no window redraws
//   and no other call of any window is dispatched. So a sync row does only quick in-memory work: it reads or changes shared state
//   under that state's own short lock, asks the host for a window operation or an event, or hands
//   work to a thread that runs elsewhere. It never touches the disk (SQLite, files; not even a stat
//   or a realpath, which can hang on a network mount), never makes a D-Bus call (notifications,
//   secret service, tray), never uses the network, never starts or waits for a child process, and
//   never waits on a lock that someone else holds while doing any of these.
// - A row that may block is `t.async`: it runs on a task worker, and its file, database and process
//   work goes to the blocking pool. Async calls run concurrently and may answer in any order, also
//   two calls of one command.
// - Where the calls of one family must keep their arrival order (a save and a later read of the same
//   settings), the row stays sync but moves its blocking part off the main thread: it reads its
//   arguments, queues the body on the family's SerialQueue (ipc/serial_queue.hpp) and answers
//   through answer_later when the body has run. Sync rows are dispatched one after another in
//   arrival order, so their jobs queue in that order.
//
// A sync row whose quickness is not obvious from its body says why beside the row.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "core/task_runtime.hpp"
#include "host/app.hpp"

namespace mivora::ipc {

using host::App;
using host::Invocation;
using host::Window;

enum class CommandKind { Sync, Async };

// A raw binary answer.
struct Bytes {
    std::string data;
};

// What a body returns when it answers later through its Answer.
struct Pending {};

namespace detail {
template <class T>
void answer(host::Responder& responder, std::expected<T, std::string>&& outcome);

// One call's deferred answer, shared by every copy of its Answer handle. Once the body has run
// (`armed`), the last copy to go answers an unanswered call with the host's unanswered-call text.
struct AnswerState {
    explicit AnswerState(std::shared_ptr<host::Responder> r) : responder(std::move(r)) {}
    ~AnswerState() {
        if (armed.load() && responder) responder->reject(json(host::unanswered_call_text(responder->command())));
    }
    AnswerState(const AnswerState&) = delete;
    AnswerState& operator=(const AnswerState&) = delete;
    std::shared_ptr<host::Responder> responder;
    std::atomic<bool> armed{false};
};
}  // namespace detail

// The deferred answer of one call: copyable, usable from any thread, answers exactly once (later
// answers are ignored). T = void answers null.
template <class T>
class Answer {
public:
    explicit Answer(std::shared_ptr<host::Responder> responder)
        : state_(std::make_shared<detail::AnswerState>(std::move(responder))) {}

    template <class U = T>
        requires(!std::is_void_v<U>)
    void resolve(U value) {
        settle(Result<T>(std::move(value)));
    }
    template <class U = T>
        requires std::is_void_v<U>
    void resolve() {
        settle(Result<void>());
    }
    void reject(std::string error) { settle(Result<T>(fail(std::move(error)))); }
    // Answers with a whole outcome.
    void settle(Result<T> outcome) {
        if (state_ && state_->responder) detail::answer(*state_->responder, std::move(outcome));
    }
    bool answered() const { return state_ && state_->responder && state_->responder->answered(); }

    // The table's hold on the call while the body runs.
    const std::shared_ptr<detail::AnswerState>& state() const { return state_; }

private:
    std::shared_ptr<detail::AnswerState> state_;
};

// ---- parameter specifications -----------------------------------------------------------------

template <class T>
struct ArgSpec {
    using value_type = T;
    std::string_view key;
};

template <class T>
ArgSpec<T> arg(std::string_view key) {
    return {key};
}

template <class T>
struct StateSpec {
    using value_type = std::reference_wrapper<T>;
    std::string_view name;
};

// A shared state object by type; `name` appears in the text for an unregistered object.
template <class T>
StateSpec<T> state(std::string_view name = {}) {
    return {name};
}

struct CallingWindowSpec {
    using value_type = std::shared_ptr<Window>;
};
inline CallingWindowSpec calling_window() { return {}; }

struct AppSpec {
    using value_type = std::reference_wrapper<App>;
};
inline AppSpec app_handle() { return {}; }

// The call's deferred answer; the body then returns Result<Pending>.
template <class T>
struct AnswerLaterSpec {
    using value_type = Answer<T>;
};
template <class T = void>
AnswerLaterSpec<T> answer_later() {
    return {};
}

namespace detail {

inline std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

template <class T>
struct is_optional_arg : std::false_type {};
template <class T>
struct is_optional_arg<std::optional<T>> : std::true_type {};

template <class T>
Result<T> read_param(const ArgSpec<T>& spec, Invocation& inv) {
    if (inv.bytes_payload)
        return fail(invalid_args(spec.key, inv.command,
                                 fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                             inv.command, spec.key)));
    const json* member = nullptr;
    if (inv.payload.is_object()) {
        auto it = inv.payload.find(spec.key);
        if (it != inv.payload.end()) member = &*it;
    }
    if constexpr (is_optional_arg<T>::value) {
        if (!member || member->is_null()) return T{};
    } else {
        if (!member)
            return fail(invalid_args(spec.key, inv.command,
                                     fmt::format("command {} missing required key {}", inv.command, spec.key)));
    }
    auto value = JsonCodec<T>::read(*member);
    if (!value) return fail(invalid_args(spec.key, inv.command, value.error()));
    return value;
}

template <class T>
Result<std::reference_wrapper<T>> read_param(const StateSpec<T>& spec, Invocation& inv) {
    auto object = inv.app ? inv.app->try_state<T>() : nullptr;
    if (!object)
        return fail(fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                                spec.name.empty() ? std::string_view("state") : spec.name, inv.command));
    return std::ref(*object);
}

inline Result<std::shared_ptr<Window>> read_param(const CallingWindowSpec&, Invocation& inv) {
    if (!inv.window) return fail("the calling web view does not belong to a web-view window");
    return inv.window;
}

inline Result<std::reference_wrapper<App>> read_param(const AppSpec&, Invocation& inv) { return std::ref(*inv.app); }

template <class T>
Result<Answer<T>> read_param(const AnswerLaterSpec<T>&, Invocation& inv) {
    return Answer<T>(inv.responder);
}

template <class Spec>
struct is_answer_spec : std::false_type {};
template <class T>
struct is_answer_spec<AnswerLaterSpec<T>> : std::true_type {};

// The deferred answers among a body's parameters, armed: from now on dropping them answers.
template <class... Values>
std::vector<std::shared_ptr<AnswerState>> arm_answers(const std::tuple<Values...>& params) {
    std::vector<std::shared_ptr<AnswerState>> held;
    std::apply(
        [&](const auto&... value) {
            // Unused for a body without parameters.
            [[maybe_unused]] auto take = [&](const auto& v) {
                if constexpr (requires { v.state(); }) {
                    v.state()->armed.store(true);
                    held.push_back(v.state());
                }
            };
            (take(value), ...);
        },
        params);
    return held;
}

// Reads every parameter in declared order; stops at the first failure.
template <class... Specs>
Result<std::tuple<typename Specs::value_type...>> read_params(Invocation& inv, const std::tuple<Specs...>& specs) {
    std::tuple<std::optional<typename Specs::value_type>...> slots;
    std::string error;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((ok = ok && [&] {
              auto r = read_param(std::get<I>(specs), inv);
              if (!r) {
                  error = std::move(r.error());
                  return false;
              }
              std::get<I>(slots).emplace(std::move(*r));
              return true;
          }()),
         ...);
    }(std::index_sequence_for<Specs...>{});
    if (!ok) return fail(std::move(error));
    return std::apply([](auto&... s) { return std::tuple<typename Specs::value_type...>(std::move(*s)...); }, slots);
}

template <class T>
struct result_traits;
template <class T>
struct result_traits<std::expected<T, std::string>> {
    using value_type = T;
};

// Writes a body's outcome to the responder.
template <class T>
void answer(host::Responder& responder, std::expected<T, std::string>&& outcome) {
    if (!outcome) {
        responder.reject(json(outcome.error()));
        return;
    }
    if constexpr (std::is_same_v<T, Pending>) {
        // The body answers through its Answer.
    } else if constexpr (std::is_void_v<T>) {
        responder.resolve_json("null");
    } else if constexpr (std::is_same_v<T, Bytes>) {
        responder.resolve_bytes(std::move(outcome->data));
    } else {
        try {
            responder.resolve_json(JsonCodec<T>::write(*outcome).dump());
        } catch (const std::exception& ex) {
            responder.reject(json(std::string(ex.what())));
        }
    }
}

}  // namespace detail

struct ParamInfo {
    std::string key;  // empty for state objects and the calling window
};

struct CommandEntry {
    std::string name;
    CommandKind kind;
    std::vector<ParamInfo> params;
    std::function<void(Invocation&&)> run;
};

class CommandTable {
public:
    // A row run inline on the main thread: quick in-memory work only (see the top of this file).
    template <class Fn, class... Specs>
    CommandTable& sync(std::string name, Fn fn, Specs... specs) {
        return add(CommandKind::Sync, std::move(name), std::move(fn), std::move(specs)...);
    }

    // A row run as a task on a worker: for bodies that may block.
    template <class Fn, class... Specs>
    CommandTable& async(std::string name, Fn fn, Specs... specs) {
        return add(CommandKind::Async, std::move(name), std::move(fn), std::move(specs)...);
    }

    const std::vector<CommandEntry>& entries() const { return entries_; }
    const CommandEntry* find(std::string_view name) const;

    // Matches by exact name; false when nothing matched (the invocation is left untouched).
    bool dispatch(Invocation& invocation, TaskRuntime& runtime) const;

private:
    template <class Spec>
    static ParamInfo info_of(const Spec& spec) {
        if constexpr (requires { spec.key; }) return {std::string(spec.key)};
        else return {};
    }

    template <class Fn, class... Specs>
    CommandTable& add(CommandKind kind, std::string name, Fn fn, Specs... specs) {
        using Outcome = std::invoke_result_t<Fn, typename Specs::value_type...>;
        constexpr bool answers_later = (detail::is_answer_spec<Specs>::value || ...);
        static_assert(answers_later == std::is_same_v<Outcome, Result<Pending>>,
                      "a body answers later exactly when it takes answer_later<T>() and returns Result<Pending>");
        auto specs_tuple = std::make_tuple(std::move(specs)...);
        auto run = [fn = std::move(fn), specs_tuple](Invocation&& inv) {
            auto responder = inv.responder;
            auto params = detail::read_params(inv, specs_tuple);
            if (!params) {
                responder->reject(json(params.error()));
                return;
            }
            // Held until the body is done, so that a body that fails or throws is answered with its
            // own error rather than with the unanswered-call text.
            const auto held = detail::arm_answers(*params);
            try {
                detail::answer(*responder, std::apply(fn, std::move(*params)));
            } catch (const std::exception& ex) {
                // Bodies return errors as values; a throw is a fault, still answered once.
                responder->reject(json(fmt::format("command {} failed: {}", inv.command, ex.what())));
            }
        };
        entries_.push_back(CommandEntry{std::move(name), kind, {info_of(specs)...}, std::move(run)});
        return *this;
    }

    std::vector<CommandEntry> entries_;
};

}  // namespace mivora::ipc
