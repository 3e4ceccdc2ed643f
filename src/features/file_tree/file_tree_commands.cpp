/*
 * Registers the project file tree's IPC commands on a command table, each row a thin adapter that
 * passes named JSON arguments to a feature function. Listing, search, reading, previews, copies,
 * moves, saving and deletion are async rows whose work runs on the blocking pool through
 * TaskRuntime, mostly through run_file_job with the command name as the job name. Rename and the
 * two creates are sync rows wrapped by queued on one shared serial queue and answered later, so
 * tree changes run one at a time in arrival order. The clipboard row hands its answer to the front
 * end and returns at once.
 */
#include "features/file_tree/file_tree_commands.hpp"

#include "features/file_tree/directory_listing.hpp"
#include "features/file_tree/entry_changes.hpp"
#include "features/file_tree/entry_copying.hpp"
#include "features/file_tree/entry_search.hpp"
#include "features/file_tree/file_reading.hpp"
#include "features/file_tree/file_saving.hpp"
#include "ipc/serial_queue.hpp"

namespace mivora {
namespace {

// Create and rename touch the disk, so their rows queue the work here and keep arrival order
// (a create followed by a rename of the new entry runs in that order).
ipc::SerialQueue& tree_change_queue() {
    // A function-local static, built on first use; every queued row below shares this single
    // queue, which is what orders a create before a later rename.
    static ipc::SerialQueue queue;
    return queue;
}

}  // namespace

// In every row the arg<T>("name") descriptors follow the handler's parameters in order, each
// naming the JSON field decoded into that parameter.
void register_file_tree_commands(ipc::CommandTable& t) {
    using namespace ipc;
    using Strings = std::vector<std::string>;
    // The jobs below capture the handler's parameters by reference; that relies on run_file_job
    // returning the job's finished Result, so the parameters outlive the job.
    t.async("list_project_directory",
            [](std::string project_path, std::optional<std::string> directory_path) {
                return run_file_job<FileTreeListing>("list_project_directory", [&] {
                    // The ternary keeps an absent directoryPath as nullopt instead of a view of an
                    // empty string; the view points into directory_path, which lives until the
                    // handler returns.
                    return list_project_directory(project_path, directory_path ? std::optional<std::string_view>(*directory_path)
                                                                               : std::nullopt);
                });
            },
            arg<std::string>("projectPath"), arg<std::optional<std::string>>("directoryPath"));
    t.async("search_project_entries",
            [](std::string project_path, std::string query) {
                return run_file_job<std::vector<FileTreeEntry>>("search_project_entries",
                                                                [&] { return search_project_entries(project_path, query); });
            },
            arg<std::string>("projectPath"), arg<std::string>("query"));
    // The rename is queued on the tree change queue, and answer_later<std::string>() marks that
    // the reply, a string, is sent when the queued work finishes rather than when the row returns.
    t.sync("rename_project_entry",
           queued(tree_change_queue(),
                  [](std::string project_path, std::string path, std::string new_name) {
                      return rename_project_entry(project_path, path, new_name);
                  }),
           answer_later<std::string>(), arg<std::string>("projectPath"), arg<std::string>("path"),
           arg<std::string>("newName"));
    // This row calls run_blocking directly so that it can catch what delete_project_entry throws;
    // an error it returns passes through unchanged.
    t.async("delete_project_entry",
            [](std::string project_path, std::string path) -> Result<void> {
                // A failed job answers as the trash does: "移动到回收站失败: " and the cause.
                auto done = TaskRuntime::shared().run_blocking<bool>("delete_project_entry", [&]() -> Result<bool> {
                    try {
                        if (auto r = delete_project_entry(project_path, path); !r) return fail(r.error());
                        return true;
                    } catch (const std::exception& ex) {
                        // Only an exception becomes the trash failure text; without the catch it
                        // would leave the job instead of coming back as a Result.
                        return fail_with("移动到回收站失败: ", ex.what());
                    }
                });
                // Only success or failure matters here; the job's bool is dropped and an empty
                // Result<void> answers success.
                if (!done) return fail(done.error());
                return {};
            },
            arg<std::string>("projectPath"), arg<std::string>("path"));
    // Creates share the rename's queue, so a rename sent right after a create finds the new entry.
    t.sync("create_project_file",
           queued(tree_change_queue(),
                  [](std::string project_path, std::string parent_path, std::string name) {
                      return create_project_file(project_path, parent_path, name);
                  }),
           answer_later<std::string>(), arg<std::string>("projectPath"), arg<std::string>("parentPath"),
           arg<std::string>("name"));
    t.sync("create_project_directory",
           queued(tree_change_queue(),
                  [](std::string project_path, std::string parent_path, std::string name) {
                      return create_project_directory(project_path, parent_path, name);
                  }),
           answer_later<std::string>(), arg<std::string>("projectPath"), arg<std::string>("parentPath"),
           arg<std::string>("name"));
    t.async("read_project_file",
            [](std::string project_path, std::string path) {
                return run_file_job<ProjectFileContent>("read_project_file", [&] { return read_project_file(project_path, path); });
            },
            arg<std::string>("projectPath"), arg<std::string>("path"));
    t.async("read_project_image",
            [](std::string project_path, std::string path) {
                return run_file_job<ProjectImagePayload>("read_project_image",
                                                         [&] { return read_project_image(project_path, path); });
            },
            arg<std::string>("projectPath"), arg<std::string>("path"));
    t.async("read_project_pdf",
            [](std::string project_path, std::string path) {
                return run_file_job<Bytes>("read_project_pdf", [&] { return read_project_pdf(project_path, path); });
            },
            arg<std::string>("projectPath"), arg<std::string>("path"));
    t.async("read_project_office_preview",
            [](std::string project_path, std::string path) {
                return run_file_job<Bytes>("read_project_office_preview",
                                           [&] { return read_project_office_preview(project_path, path); });
            },
            arg<std::string>("projectPath"), arg<std::string>("path"));
    // When expected is present it carries the content and encoding the caller last read;
    // save_project_file uses it to refuse a save over content that changed since.
    t.async("write_project_file",
            [](std::string project_path, std::string path, std::string content, std::optional<std::string> encoding,
               std::optional<ExpectedFileContent> expected) -> Result<void> {
                auto done = run_file_job<bool>("write_project_file", [&]() -> Result<bool> {
                    // The job returns a bool because it needs a value type; the row reduces it to
                    // Result<void> below.
                    if (auto r = save_project_file(project_path, path, content, encoding, expected); !r) return fail(r.error());
                    return true;
                });
                if (!done) return fail(done.error());
                return {};
            },
            arg<std::string>("projectPath"), arg<std::string>("path"), arg<std::string>("content"),
            arg<std::optional<std::string>>("encoding"), arg<std::optional<ExpectedFileContent>>("expected"));
    t.async("inspect_project_file",
            [](std::string project_path, std::string path) {
                return run_file_job<ProjectFileStatus>("inspect_project_file",
                                                       [&] { return inspect_project_file(project_path, path); });
            },
            arg<std::string>("projectPath"), arg<std::string>("path"));
    t.async("copy_external_entry",
            [](std::string project_path, Strings sources, std::string destination, std::optional<std::string> new_name) {
                return run_file_job<Strings>("copy_external_entry",
                                             [&] { return copy_external_entry(project_path, sources, destination, new_name); });
            },
            arg<std::string>("projectPath"), arg<Strings>("sourcePaths"), arg<std::string>("destinationDirectory"),
            arg<std::optional<std::string>>("newName"));
    // The front end asks the clipboard's owner and answers when it has replied; the loop is not held
    // meanwhile. Where nothing is drawn the clipboard is the process's own list, answered at once.
    t.sync("read_clipboard_file_paths",
           [](Answer<std::vector<std::string>> answer, std::reference_wrapper<App> app) -> Result<Pending> {
               // The Answer is copied into the callback, and the lambda is mutable because settle
               // is called on that copy; the row itself returns Pending at once, so the reply goes
               // out whenever the callback runs.
               app.get().front_end().read_clipboard_files(
                   [answer](Result<std::vector<std::string>> paths) mutable { answer.settle(std::move(paths)); });
               return Pending{};
           },
           answer_later<std::vector<std::string>>(), app_handle());
    // Copies and moves within the project return the resulting paths as strings; unlike the tree
    // changes above, they are not serialized on the tree change queue.
    t.async("copy_project_entries",
            [](std::string project_path, Strings sources, std::string destination) {
                return run_file_job<Strings>("copy_project_entries",
                                             [&] { return copy_project_entries(project_path, sources, destination); });
            },
            arg<std::string>("projectPath"), arg<Strings>("sourcePaths"), arg<std::string>("destinationDirectory"));
    t.async("move_project_entries",
            [](std::string project_path, Strings sources, std::string destination) {
                return run_file_job<Strings>("move_project_entries",
                                             [&] { return move_project_entries(project_path, sources, destination); });
            },
            arg<std::string>("projectPath"), arg<Strings>("sourcePaths"), arg<std::string>("destinationDirectory"));
}

}  // namespace mivora
