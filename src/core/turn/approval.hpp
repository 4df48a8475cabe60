// The policy a tool round is checked against before anything runs: whether the user must
// approve, what Plan mode refuses, which writes the perception scope allows, and which calls
// may run side by side.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/events.hpp"
#include "types/records.hpp"
#include "types/tool_call.hpp"

namespace zv::tools {
class ToolRegistry;
struct Effect;
}  // namespace zv::tools

namespace zv::core {

// Documents Plan mode may write: the suffixes its prompt lists.
inline constexpr std::string_view PLAN_DOC_EXTENSIONS[] = {".html", ".md", ".txt", ".adoc"};

// Where file-writing tools may write.
struct ScopePolicy {
    std::vector<std::filesystem::path> scope_folders;     // the first is the workspace
    std::vector<std::filesystem::path> whitelisted_dirs;  // the program's own folders
    // Files the whitelist never opens up (the user configuration and sign-in files).
    std::vector<std::filesystem::path> protected_files;
};

// True when the round must wait for the user's consent. `workspace` anchors the governance
// plan and agent folders.
bool needs_approval(const std::vector<types::ToolCall>& calls, types::InteractionMode mode,
                    const tools::ToolRegistry& registry,
                    const std::optional<std::filesystem::path>& workspace);

// True when a call can change something: a tool that is unknown or not read-only, or a run_skill
// of a skill that runs as a sub-agent with more than read-only tools. Calls found in a model's
// plain text that may act are always put to the user.
bool call_may_act(const types::ToolCall& call, const tools::ToolRegistry& registry);

// A tool list that names only read-only tools; no list means every tool.
bool tool_list_reads_only(const tools::ToolRegistry& reg,
                          const std::optional<std::vector<std::string>>& list);

// True for a path among the assistant's own files (a .zorvinta folder's rules, skills, agents,
// configuration, hooks), judged on the real target; the plans and workspace folders are not.
bool is_own_instruction_file(const std::string& path);

// A browser_fetch call that runs a script of the model's in the page (it can send requests).
bool runs_page_script(const types::ToolCall& call);

// For a write_file call that writes a whole file (not a stream's next chunk): the file it would
// replace, read through the read guard (at most 1 MiB, text only), or that there is none.
// With `new_only`, only a file not there yet is described (by its folder); a call that writes
// no card still has its new file's folder checked at the write as at Enter.
std::optional<types::ev::FileBefore> file_before(const types::ToolCall& call,
                                                 const nlohmann::json& args, bool new_only = false);
// For an Edit or MultiEdit whose change is written with the file's CR LF line endings (the model
// sent LF alone): what the card says of its file. Nothing for any other call.
std::optional<types::ev::FileBefore> line_ends_before(const types::ToolCall& call,
                                                      const nlohmann::json& args);
// Why a write approved on a card that showed its file as `shown` must not run: the file is no
// longer what the card showed (changed, made, removed) when it is about to be written; nothing
// when it is the same.
// `on_card` is false for a call no card showed: it was judged at the gate.
std::optional<std::string> changed_since_shown(const types::ToolCall& call,
                                               const nlohmann::json& args,
                                               const types::ev::FileBefore& shown,
                                               bool on_card = true);

// The refusal of a file tool's call that cannot be read without a guess (`types::read_call`), as
// the model is told it: the path keys disagree or hold no usable path, or the changes are not
// where the tool reads them. Asked of every call before anything else judges it.
std::optional<std::string> unreadable_call(std::string_view tool_name, const nlohmann::json& args);

// Plan mode's refusal of a call by what its tool declares it does: Plan allows reads, hosts read
// from and writes of documentation files outside the assistant's own files; a command, a
// restore, the stash, saved versions, a server's tool, governance's state, a page script, the
// session's plan, a question, a start and any other write are refused (a run already under way
// meets Plan call by call on its road). What the tool cannot say is left to the approval rule
// (asked where someone can be asked, refused elsewhere).
std::optional<std::string> plan_refusal(std::string_view tool_name, const tools::Effect& effect);

// The same for a call as sent: refused when it cannot be read without a guess, else judged on the
// declaration of the registry's tool of that name (unknown when there is none).
std::optional<std::string> check_plan_mode(const tools::ToolRegistry& registry,
                                           std::string_view tool_name, const nlohmann::json& args);

// Whether a declared effect reaches the assistant's own files (its writes judged on their real
// targets): an approved start's grant never covers that.
bool writes_own_files(const tools::Effect& effect);

// The refusal of a file write outside the scope and the whitelist, on the real target of each
// path (".." removed, links followed). A file-writing call without any path is refused too,
// except the calls that write no file the user names (plan tools, a write stream's next chunk).
std::optional<std::string> check_perception_scope(const ScopePolicy& policy,
                                                  const tools::ToolRegistry& registry,
                                                  std::string_view tool_name,
                                                  const nlohmann::json& args);

// The assistant's own configuration: the user's settings file (which holds the hook commands and
// the sign-in tokens) and the sign-in file, under the profile folder's .zorvinta.
std::vector<std::filesystem::path> own_configuration_files();

// The refusal of a call that would write one of `own_configuration_files()` (judged on the real
// targets of its writes): refused in every mode, on every road, inside the scope too.
std::optional<std::string> own_configuration_refusal(
    std::string_view tool_name, const std::vector<std::filesystem::path>& real_targets);

// What the file a write reaches (`real`, a real target) is beyond its name, judged by its device
// and inode: another name of a file the read guard closes (a credential, one of the assistant's
// own files), or a file with several names whose other names cannot be known. Such a write is
// put to the user with a card that says so (Yolo too), refused in Plan and where nobody can be
// asked. A path inside the project (`base`, else the current folder) that lies on another mount
// than the project's folder is judged likewise, described as what it is: a folder bound in from
// elsewhere, or a file system of its own and where it is mounted (a tmpfs or ramfs made there
// and shown nowhere else is the project's own). Nothing for a missing file or a plain one with
// one name.
std::optional<std::string> identity_concern(const std::filesystem::path& real,
                                            const std::optional<std::filesystem::path>& base = {});

// The scope check over the real targets of the writes a tool declares, whichever tool it is.
std::optional<std::string> check_declared_writes(
    const ScopePolicy& policy, const std::vector<std::filesystem::path>& real_targets);

// Consecutive read-only calls form one batch; any other call is a batch of its own.
std::vector<std::vector<std::size_t>> plan_tool_batches(const std::vector<types::ToolCall>& calls,
                                                        const tools::ToolRegistry& registry);
bool all_calls_read_only(const std::vector<std::size_t>& batch,
                         const std::vector<types::ToolCall>& calls,
                         const tools::ToolRegistry& registry);

}  // namespace zv::core
