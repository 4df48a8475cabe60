// Approval, Plan-mode, perception-scope and batching rules.
#include "core/turn/approval.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "agent/tool_proxy.hpp"
#include "core/turn/tool_args.hpp"
#include "mcp/tool_proxy.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"
#include "skills/tools.hpp"
#include "tools/files/edit_file.hpp"
#include "tools/files/multi_edit.hpp"
#include "tools/files/undo_file.hpp"
#include "tools/files/write_file.hpp"
#include "tools/paths.hpp"
#include "tools/read_guard.hpp"
#include "tools/redacted_view.hpp"
#include "tools/registry.hpp"
#include "types/call_reading.hpp"

namespace zv::core {

std::optional<std::string> unreadable_call(std::string_view tool_name, const nlohmann::json& args) {
    auto reading = types::read_call(tool_name, args);
    if (!reading.refusal) return std::nullopt;
    return fmt::format("Error: {} refused: {}", tool_name, *reading.refusal);
}

namespace {

using tools::ToolCategory;
using types::InteractionMode;

// An agent whose tool list names only read-only tools may run without asking; one that may use
// anything more (or any tool, with no list) is asked for like a side-effect call.
bool agent_reads_only(const tools::ToolRegistry& reg, std::string_view name) {
    auto* proxy = agent::as_agent_proxy(reg.get_ref(name));
    return proxy && tool_list_reads_only(reg, proxy->agent_tools());
}

// An agent that may call any tool at all (no list, or a list that is not empty).
bool agent_uses_tools(const tools::ToolRegistry& reg, std::string_view name) {
    auto* proxy = agent::as_agent_proxy(reg.get_ref(name));
    if (!proxy) return true;
    return !proxy->agent_tools() || !proxy->agent_tools()->empty();
}

// The skill a run_skill call names when that skill runs as a sub-agent.
std::optional<skills::Skill> subagent_skill(const tools::ToolRegistry& reg,
                                            const types::ToolCall& call) {
    auto* tool = dynamic_cast<const skills::RunSkillTool*>(reg.get_ref("run_skill"));
    if (!tool || call.function.name != "run_skill") return std::nullopt;
    auto args = parse_tool_arguments(call.function.name, call.function.arguments);
    if (!args.is_object()) return std::nullopt;
    auto it = args.find("name");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    auto skill = tool->store().find(it->get<std::string>());
    if (!skill || skill->run_as != skills::SkillRunAs::Subagent) return std::nullopt;
    return skill;
}

// A run_skill call that starts a sub-agent able to use more than read-only tools.
bool skill_agent_acts(const tools::ToolRegistry& reg, const types::ToolCall& call) {
    auto skill = subagent_skill(reg, call);
    return skill && !tool_list_reads_only(reg, skill->allowed_tools);
}

bool is_document(std::string_view path) {
    // A .txt file that a build or package tool reads as instructions is no document: CMake runs
    // what CMakeLists.txt says, pip installs what a requirements or constraints file names
    // (requirements.txt, dev-requirements.txt, requirements/base.txt and the like).
    std::string lower(path);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto slash = lower.find_last_of('/');
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(lower)
                                      : std::string_view(lower).substr(slash + 1);
    std::string_view folder;
    if (slash != std::string::npos && slash > 0) {
        folder = std::string_view(lower).substr(0, slash);
        if (auto up = folder.find_last_of('/'); up != std::string_view::npos)
            folder.remove_prefix(up + 1);
    }
    auto names_packages = [](std::string_view s) {
        return s.find("requirements") != std::string_view::npos ||
               s.find("constraints") != std::string_view::npos;
    };
    if (name == "cmakelists.txt" ||
        (name.ends_with(".txt") && (names_packages(name) || names_packages(folder))))
        return false;
    for (auto ext : PLAN_DOC_EXTENSIONS)
        if (path.ends_with(ext)) return true;
    return false;
}

// The refusal of a file tool's call whose target cannot be read without a guess.
std::optional<std::string> unreadable_target(std::string_view tool_name,
                                             const nlohmann::json& args) {
    auto reading = types::read_call(tool_name, args);
    if (!reading.path_refused) return std::nullopt;
    return unreadable_call(tool_name, args);
}

std::optional<ToolCategory> category_of(const tools::ToolRegistry& reg, std::string_view name) {
    auto* t = reg.get_ref(name);
    if (!t) return std::nullopt;
    return t->category();
}

std::filesystem::path absolute_against(const std::string& text,
                                       const std::optional<std::filesystem::path>& base) {
    nlohmann::json args = {{"path", text}};
    resolve_path_args(args, base);
    return tools::real_target(args["path"].get<std::string>());
}

// The governance writes allowed without asking: plan documents and the shared deliverables
// folder inside the workspace's own folder, judged on the real target. Agent definitions are
// instructions the assistant follows later: a write there is asked for.
bool governance_write_allowed(const std::string& path,
                              const std::optional<std::filesystem::path>& workspace) {
    if (!workspace) return false;
    auto real = absolute_against(path, workspace);
    std::vector<std::filesystem::path> roots = {*workspace / ".zorvinta" / "plans",
                                                *workspace / ".zorvinta" / "workspace"};
    return tools::is_within_roots(real, roots);
}

// Where the assistant's own folders really are: each .zorvinta (the profile's and the project's,
// the current folder) and each entry right below one that is a link, with every link followed,
// so a folder kept elsewhere and linked in (`agents -> ~/dotfiles/agents`) is known there too.
// Each comes with the part it is ("" for a .zorvinta itself: the part is then the first name
// below it).
std::vector<std::pair<std::filesystem::path, std::string>> own_places() {
    namespace fs = std::filesystem;
    std::vector<std::pair<fs::path, std::string>> out;
    std::vector<fs::path> bases;
    if (auto home = platform::profile_dir()) bases.push_back(*home / ".zorvinta");
    std::error_code ec;
    if (auto cwd = fs::current_path(ec); !ec) bases.push_back(cwd / ".zorvinta");
    constexpr int kMaxEntries = 256;
    for (const auto& base : bases) {
        auto real = fs::canonical(base, ec);
        if (ec || !fs::is_directory(real, ec)) continue;
        int seen = 0;
        for (fs::directory_iterator it(base, ec), end; !ec && it != end && seen < kMaxEntries;
             it.increment(ec), ++seen) {
            if (!it->is_symlink(ec)) continue;
            auto target = fs::canonical(it->path(), ec);
            if (!ec) out.emplace_back(target, it->path().filename().string());
            ec.clear();
        }
        ec.clear();
        out.emplace_back(real, std::string());
    }
    return out;
}

namespace {

const std::filesystem::path& place_path(const std::pair<std::filesystem::path, std::string>& p) {
    return p.first;
}
const std::filesystem::path& place_path(const tools::HomeCredentialStore& s) {
    return s.path;
}

// The folder among `places` that the folder holding `real`, or one above it, is by identity
// (device and inode): a bind mount or another name of that folder inside the project, which no
// path comparison sees. The path below the matched folder in `below`.
template <class Places>
const typename Places::value_type* folder_by_identity(const Places& places,
                                                      const std::filesystem::path& real,
                                                      std::filesystem::path& below) {
    struct stat st {};
    std::vector<std::pair<std::pair<dev_t, ino_t>, const typename Places::value_type*>> ids;
    for (const auto& p : places)
        if (::stat(place_path(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            ids.push_back({{st.st_dev, st.st_ino}, &p});
    if (ids.empty()) return nullptr;
    std::filesystem::path rest = real.filename();
    for (auto dir = real.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (::stat(dir.c_str(), &st) == 0)
            for (const auto& [id, p] : ids)
                if (id.first == st.st_dev && id.second == st.st_ino) {
                    below = rest;
                    return p;
                }
        if (dir == dir.root_path()) break;
        rest = dir.filename() / rest;
    }
    return nullptr;
}

}  // namespace

// For a path among the assistant's own files (rules, skills, personas, agents, configuration,
// hooks, plans), the first part below its .zorvinta ("" for the folder itself); nothing for any
// other path. Judged as written, on the real target, and against where the own folders really
// are, so a link cannot hide it.
std::optional<std::string> own_files_part(const std::string& path) {
    nlohmann::json args = {{"path", path}};
    resolve_path_args(args, std::nullopt);
    const std::filesystem::path written =
        std::filesystem::path(args["path"].get<std::string>()).lexically_normal();
    const auto real = tools::real_target(written);
    // As written (a .zorvinta that is itself a link still is the folder read later) and as the
    // real target (a link elsewhere into one).
    // Of the two, the one that is not the plans folder counts.
    std::optional<std::string> found;
    for (const auto& p : {written, real}) {
        std::optional<std::string> part;
        bool below = false;
        for (const auto& name : p) {
            if (below) {
                part = name.string();
                break;
            }
            below = name == ".zorvinta";
        }
        if (below && !part) part = std::string();
        if (part && *part != "plans") return part;
        if (part) found = part;
    }
    const auto places = own_places();
    for (const auto& [place, part] : places) {
        auto rel = real.lexically_relative(place);
        if (rel.empty() || *rel.begin() == "..") continue;
        std::string named = part;
        if (named.empty() && rel != ".") named = rel.begin()->string();
        if (named != "plans") return named;
        found = named;
    }
    // An own folder mounted, or otherwise named again, inside the project: a new file there has
    // no identity of its own to give it away, its folder has.
    // Each own folder and the folders directly in it (a mount of its skills alone).
    auto folders = places;
    for (const auto& [place, part] : places) {
        if (!part.empty()) continue;
        std::error_code ec;
        int seen = 0;
        for (std::filesystem::directory_iterator it(place, ec), end; !ec && it != end && seen < 256;
             it.increment(ec), ++seen)
            if (it->is_directory(ec)) folders.emplace_back(it->path(), it->path().filename());
    }
    std::filesystem::path below;
    if (const auto* p = folder_by_identity(folders, real, below)) {
        std::string named = p->second;
        if (named.empty() && !below.empty()) named = below.begin()->string();
        if (named != "plans") return named;
        found = named;
    }
    return found;
}

// A browser_fetch that runs a script of the model's in the page: the script can send requests,
// so the call is a side effect, asked for like chrome_agent.
bool page_script(const types::ToolCall& call) {
    if (call.function.name != "browser_fetch") return false;
    auto args = parse_tool_arguments(call.function.name, call.function.arguments);
    if (!args.is_object()) return true;
    auto it = args.find("inject_js");
    return it != args.end() && !(it->is_string() && it->get_ref<const std::string&>().empty()) &&
           !it->is_null();
}

}  // namespace

namespace {

// What the registry's tool declares for a call as sent; unknown for a tool it does not hold.
tools::Effect declared_effect(const tools::ToolRegistry& reg, const types::ToolCall& c) {
    auto* tool = reg.get_ref(c.function.name);
    if (!tool) return tools::Effect::unknown_effect();
    return tool->effect(parse_tool_arguments(c.function.name, c.function.arguments));
}

// Nothing but reads, hosts read from, the stash, the session's plan and questions: what Ask runs
// unasked (Act asks for the reads and hosts too).
bool changes_only_own_state(const tools::Effect& e) {
    return !e.unknown && e.writes.empty() && !e.own_files && !e.work_tree && !e.backups &&
           !e.drops_saved && !e.command && !e.server && !e.starts_run && !e.page_script &&
           !e.governance;
}

}  // namespace

bool needs_approval(const std::vector<types::ToolCall>& calls, InteractionMode mode,
                    const tools::ToolRegistry& registry,
                    const std::optional<std::filesystem::path>& workspace) {
    std::vector<tools::Effect> effects;
    effects.reserve(calls.size());
    for (const auto& c : calls) effects.push_back(declared_effect(registry, c));
    // A restore rewrites the work tree: always asked, judged on the value that will run.
    for (const auto& e : effects)
        if (e.work_tree) return true;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& c = calls[i];
        const auto& e = effects[i];
        const auto& name = c.function.name;
        // The engine's own agent tools, by what they are, never by their name.
        const bool engine_agent = agent::as_agent_proxy(registry.get_ref(name)) != nullptr;
        // Starting an agent is asked wherever the mode would ask for a call of its tools: in
        // Act for any tool, in Ask for any that is not read-only (what the agent then calls is
        // judged again, call by call, in the same mode).
        if (engine_agent && mode != InteractionMode::Governance) {
            if (mode == InteractionMode::Act && agent_uses_tools(registry, name)) return true;
            if (mode == InteractionMode::Ask && !agent_reads_only(registry, name)) return true;
            continue;
        }
        // A skill that runs as a sub-agent is asked for like an agent with the same tool list.
        if ((mode == InteractionMode::Ask || mode == InteractionMode::Act) &&
            skill_agent_acts(registry, c))
            return true;
        switch (mode) {
            case InteractionMode::Plan:
                // What Plan refuses was refused before this; what the tool cannot say is asked.
                if (e.unknown) return true;
                break;
            case InteractionMode::Yolo:
                return false;
            case InteractionMode::Ask:
                // A skill's sub-agent was judged by its tools just above.
                if (!changes_only_own_state(e) && !subagent_skill(registry, c)) return true;
                break;
            case InteractionMode::Act:
                if (subagent_skill(registry, c)) break;
                if (!changes_only_own_state(e) || !e.reads.empty() || !e.hosts.empty()) return true;
                break;
            case InteractionMode::Governance: {
                // Governance's unasked set: the engine's own agents, reads, questions, its own
                // plan and task state, and starts (the dispatch is asked by its workers' tools).
                if (engine_agent) break;
                if (e.unknown || e.page_script || e.command || e.server || e.work_tree ||
                    e.backups || e.stash || e.own_files)
                    return true;
                for (const auto& p : e.writes)
                    if (!governance_write_allowed(p, workspace)) return true;
                break;
            }
        }
    }
    return false;
}

bool tool_list_reads_only(const tools::ToolRegistry& reg,
                          const std::optional<std::vector<std::string>>& list) {
    if (!list) return false;
    for (const auto& t : *list) {
        auto* tool = reg.get_ref(t);
        if (tool && tool->category() != ToolCategory::ReadOnly) return false;
    }
    return true;
}

bool is_own_instruction_file(const std::string& path) {
    auto part = own_files_part(path);
    return part && *part != "plans" && *part != "workspace";
}

bool runs_page_script(const types::ToolCall& call) {
    return page_script(call);
}

namespace {

// What stands at `p`, or for a path not there yet at the nearest folder above it that is (its
// path in `found`): device, inode and mount. None where nothing can be looked at.
std::optional<struct statx> nearest_there(std::filesystem::path p,
                                          std::filesystem::path* found = nullptr) {
    for (int up = 0; up < 4096 && !p.empty(); ++up) {
        struct statx sx {};
        if (::statx(AT_FDCWD, p.c_str(), AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_MNT_ID, &sx) ==
            0) {
            if (found) *found = p;
            return sx;
        }
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        auto parent = p.parent_path();
        if (parent == p) break;
        p = std::move(parent);
    }
    return std::nullopt;
}

// The nearest folder at or above `folder` that is there, by device, inode and mount, and when it
// was looked at (the file system's clock): "<path>:<major>:<minor>:<inode>:<mount>@<ns>".
std::string folder_stamp(const std::filesystem::path& folder) {
    std::filesystem::path at;
    auto sx = nearest_there(folder, &at);
    if (!sx) return {};
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return fmt::format("{}:{}:{}:{}:{}@{}", at.string(), sx->stx_dev_major, sx->stx_dev_minor,
                       sx->stx_ino, (sx->stx_mask & STATX_MNT_ID) ? sx->stx_mnt_id : 0,
                       now.tv_sec * 1'000'000'000LL + now.tv_nsec);
}

struct FolderStamp {
    std::filesystem::path path;
    std::string id;  // "<major>:<minor>:<inode>:<mount>"
    std::uint64_t mount = 0;
    long long at = 0;
};

std::optional<FolderStamp> parse_folder_stamp(std::string_view s) {
    auto time_at = s.rfind('@');
    if (time_at == std::string_view::npos) return std::nullopt;
    FolderStamp f;
    auto head = s.substr(0, time_at);
    std::size_t cut = head.size();
    for (int k = 0; k < 4; ++k) {
        cut = head.rfind(':', cut - 1);
        if (cut == std::string_view::npos || cut == 0) return std::nullopt;
    }
    f.path = std::string(head.substr(0, cut));
    f.id = std::string(head.substr(cut + 1));
    auto mount = head.substr(head.rfind(':') + 1);
    auto time = s.substr(time_at + 1);
    if (std::from_chars(mount.data(), mount.data() + mount.size(), f.mount).ec != std::errc{} ||
        std::from_chars(time.data(), time.data() + time.size(), f.at).ec != std::errc{})
        return std::nullopt;
    return f;
}

// Whether the folder `at` (`sx`) was made by this answer's writes, or holds nothing but what
// they made: a folder on a file system that keeps no birth time.
bool holds_only_answer_writes(const std::filesystem::path& at, const struct statx& sx) {
    const auto& batch = platform::current_batch();
    if (!batch) return false;
    if (batch->made_folder_here(makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino))
        return true;
    std::error_code ec;
    int seen = 0;
    for (std::filesystem::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
        if (++seen > 64) return false;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) return false;
        if (S_ISDIR(st.st_mode)   ? !batch->made_folder_here(st.st_dev, st.st_ino)
            : S_ISREG(st.st_mode) ? !batch->left_at(it->path())
                                  : true)
            return false;
    }
    return !ec;
}

// Whether a new file's folder, stamped `then` when its card was shown and `now` at Enter, is
// still the folder judged: the same one, or folders made below it since (a batch's own earlier
// write or mkdir), each a real folder on the same mount, born after the card was shown. A folder
// moved there (born before), mounted there or a link refuses.
bool same_folder_or_made_since(std::string_view then, std::string_view now) {
    auto a = parse_folder_stamp(then), b = parse_folder_stamp(now);
    if (!a || !b) return false;
    if (a->path == b->path) return a->id == b->id;
    if (auto here = parse_folder_stamp(folder_stamp(a->path));
        !here || here->id != a->id || here->path != a->path)
        return false;
    auto rel = b->path.lexically_relative(a->path);
    if (rel.empty() || *rel.begin() == "..") return false;
    std::filesystem::path at = a->path;
    for (const auto& part : rel) {
        at /= part;
        struct statx sx {};
        if (::statx(AT_FDCWD, at.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                    STATX_TYPE | STATX_INO | STATX_BTIME | STATX_MNT_ID, &sx) != 0)
            return false;
        if (!S_ISDIR(sx.stx_mode) || !(sx.stx_mask & STATX_MNT_ID) || sx.stx_mnt_id != a->mount)
            return false;
        // A folder this answer's own writes made is known without a birth time, and so is one
        // that holds nothing but what they made (a command of the answer made it empty).
        if (!(sx.stx_mask & STATX_BTIME)) {
            if (holds_only_answer_writes(at, sx)) continue;
            return false;
        }
        const long long born = sx.stx_btime.tv_sec * 1'000'000'000LL + sx.stx_btime.tv_nsec;
        if (born < a->at) return false;
    }
    return true;
}

// The mount a path lies on (see nearest_there). None where the system does not tell.
std::optional<std::uint64_t> mount_of(const std::filesystem::path& p) {
    auto sx = nearest_there(p);
    if (!sx || !(sx->stx_mask & STATX_MNT_ID)) return std::nullopt;
    return sx->stx_mnt_id;
}

}  // namespace

std::optional<types::ev::FileBefore> file_before(const types::ToolCall& call,
                                                 const nlohmann::json& args, bool new_only) {
    // The tools that replace what they find (a whole file, a cell by its number, a file by its
    // saved version) rather than a text they name: what they replace is the file as shown.
    std::string named;
    const auto& name = call.function.name;
    if (name == "write_file" || name == "NotebookEdit") {
        const auto reading = types::read_call(name, args);
        if (reading.path_refused || reading.stream_chunk || reading.path.empty())
            return std::nullopt;
        named = reading.path;
    } else if (name == "undo_file" && args.is_object() &&
               args.value("operation", "") == "restore" && args.contains("path") &&
               args["path"].is_string()) {
        named = args["path"].get<std::string>();
    } else {
        return std::nullopt;
    }
    const std::string* path = &named;
    types::ev::FileBefore out;
    out.tool_id = call.id;
    if (name == "undo_file") {
        // What a restore writes is shown as the text it puts back; a version that cannot be read
        // or is not as saved is refused before the card (the tool's argument_fault).
        const auto v = args.find("version");
        const bool given = v != args.end() && !v->is_null();
        const bool whole = given && v->is_number_integer() && v->get<std::int64_t>() >= 0;
        const std::uint64_t version = whole ? v->get<std::uint64_t>() : 0;
        if (!given || whole)
            if (auto saved = tools::saved_version(tools::resolve_target(named), version);
                saved && saved->bytes.size() <= (std::size_t(1) << 20) &&
                saved->bytes.find('\0') == std::string::npos)
                out.restores = tools::model_view(std::move(saved->bytes));
    }
    std::error_code ec;
    auto target = tools::resolve_target(*path);
    auto st = std::filesystem::symlink_status(target, ec);
    if (ec || !std::filesystem::exists(st)) {
        // A new file: the folder it would be made in, by what it is (a folder made, moved or
        // mounted there meanwhile is another).
        out.stamp = folder_stamp(target.parent_path());
        return out;
    }
    if (new_only) return std::nullopt;
    out.exists = true;
    if (struct stat now{}; ::stat(target.c_str(), &now) == 0)
        out.stamp = fmt::format("{}:{}:{}:{}.{}", now.st_dev, now.st_ino, now.st_size,
                                now.st_ctim.tv_sec, now.st_ctim.tv_nsec);
    constexpr std::size_t kLimit = 1 << 20;
    auto text = platform::read_regular_file(target, kLimit, nullptr, tools::guarded_read(*path));
    if (!text) {
        const auto& e = text.error();
        using K = platform::ReadFailure::Kind;
        out.why_not_shown = e.kind == K::TooLarge     ? "larger than " + platform::size_text(kLimit)
                            : e.kind == K::Refused    ? std::string("its reading is refused")
                            : e.kind == K::NotRegular ? e.reason
                                                      : "it cannot be read";
    } else if (text->find('\0') != std::string::npos) {
        out.why_not_shown = "a binary file";
    } else {
        // write_file keeps a CRLF file's endings (its first line break a CR LF and no bare line
        // feed after it, within the part it looks at): the card shows the file as it will be.
        if (name == "write_file") {
            const std::string_view head(text->data(),
                                        std::min<std::size_t>(text->size(), 64 * 1024));
            const auto first = head.find('\n');
            bool crlf = first != std::string_view::npos && first > 0 && head[first - 1] == '\r';
            for (auto at = crlf ? head.find('\n', first + 1) : std::string_view::npos;
                 crlf && at != std::string_view::npos; at = head.find('\n', at + 1))
                crlf = head[at - 1] == '\r';
            out.crlf = crlf;
        }
        // The card compares what the model writes with what it was shown: a file's secrets are
        // placeholders on both sides (the tool keeps each in its place), and never on the screen.
        out.text = tools::model_view(std::move(*text));
        out.stamp.clear();  // a file shown is told by its text: a change of time alone is none
    }
    return out;
}

std::optional<types::ev::FileBefore> line_ends_before(const types::ToolCall& call,
                                                      const nlohmann::json& args) {
    const auto& name = call.function.name;
    if (name != "Edit" && name != "MultiEdit") return std::nullopt;
    const auto reading = types::read_call(name, args);
    if (reading.refusal || reading.path.empty() || reading.changes.empty()) return std::nullopt;
    auto text =
        platform::read_regular_file(tools::resolve_target(reading.path), tools::MAX_EDIT_FILE_SIZE,
                                    nullptr, tools::guarded_read(reading.path));
    if (!text) return std::nullopt;
    // Matched and written as the tool will: each change against the file as it is now.
    for (const auto& change : reading.changes) {
        auto old_text = change.old_text, new_text = change.new_text;
        if (!tools::take_file_line_ends(*text, old_text, new_text)) continue;
        types::ev::FileBefore out;
        out.tool_id = call.id;
        out.exists = true;
        out.crlf = true;
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> changed_since_shown(const types::ToolCall& call,
                                               const nlohmann::json& args,
                                               const types::ev::FileBefore& shown, bool on_card) {
    auto now = file_before(call, args);
    if (!now) return std::nullopt;
    now->tool_id = shown.tool_id;
    if (!shown.exists && !now->exists && same_folder_or_made_since(shown.stamp, now->stamp))
        return std::nullopt;
    if (*now == shown) return std::nullopt;
    const auto path = call.function.name == "undo_file"
                          ? args.value("path", std::string())
                          : types::read_call(call.function.name, args).path;
    // An earlier call of this answer wrote it, and it is still what that call left.
    if (const auto& batch = platform::current_batch();
        batch && !path.empty() && batch->left_as_is(tools::resolve_target(path)))
        return std::nullopt;
    // An earlier call of this answer changed it, and the answer did not read it again since.
    if (const auto& batch = platform::current_batch(); batch && !path.empty())
        if (auto by = batch->changed_by_answer(tools::resolve_target(path)))
            return fmt::format(
                "Error: tool '{}' refused: an earlier call of this answer ({}) changed the file "
                "'{}' after this call was {}, so the {} change is not the one it would make; "
                "nothing was written. Read the file again and send the change anew.",
                call.function.name, *by, path, on_card ? "shown for approval" : "judged",
                on_card ? "approved" : "judged");
    // One sentence for each way it differs: what happened to the file, then when.
    const std::string what =
        !shown.exists && now->exists ? fmt::format("the file '{}' was made", path)
        : !shown.exists              ? fmt::format(
                                           "the folder the new file '{}' goes into was replaced (a folder made, "
                                                        "moved or mounted there)",
                                           path)
        : !now->exists ? fmt::format("the file '{}' was removed", path)
        : !shown.text  ? fmt::format("the file '{}' changed (its size, times or identity)", path)
                       : fmt::format("the text of the file '{}' changed", path);
    return fmt::format(
        "Error: tool '{}' refused: {} after {}, so the {} change is not the one it would make; "
        "nothing was written. Read the file again and send the change anew.",
        call.function.name, what,
        on_card ? "its change was shown for approval" : "the call was judged",
        on_card ? "approved" : "judged");
}

bool call_may_act(const types::ToolCall& call, const tools::ToolRegistry& registry) {
    auto cat = category_of(registry, call.function.name);
    if (!cat || *cat != ToolCategory::ReadOnly) return true;
    if (page_script(call) || declared_effect(registry, call).page_script) return true;
    return skill_agent_acts(registry, call);
}

// Plan reads, looks and plans; of what changes things it allows only documentation writes. This
// is narrower than a plan check that restricts only commands, Edit and write_file, each for a
// reason the user would not want to find out the hard way:
// - a command in the background is a command; a checkpoint made, restored or deleted changes the
//   stash or the work tree; an MCP tool changes what its server decides, which nothing here sees;
//   governance's plan and the saved versions of files are work the user keeps;
// - MultiEdit is judged as Edit, file by file; NotebookEdit is refused, since a notebook's cells
//   are code that runs;
// - documentation is `.md`, `.txt`, `.html` and `.adoc`: `.mdx` compiles to code, and `.json`,
//   `.yaml`, `.yml` and `.toml` are what package managers, CI and build tools obey (package.json's
//   scripts, a workflow, pyproject.toml), as are CMakeLists.txt and a requirements or constraints
//   list (a suffix is compared as written: README.MD is no documentation);
// - the file judged is the one the write reaches, through links, and the assistant's own files
//   are never written but for .zorvinta/plans/.
std::optional<std::string> plan_refusal(std::string_view tool_name, const tools::Effect& e) {
    if (e.command) return "Plan mode does not allow shell execution";
    if (tool_name == "NotebookEdit")
        return "Plan mode does not allow editing a notebook: its cells are code that runs";
    if (e.work_tree) return "Plan mode does not allow restoring the work tree";
    if (e.stash) return "Plan mode does not allow changing the stash";
    if (e.backups) return "Plan mode does not allow dropping saved versions of files";
    if (e.server)
        return fmt::format("Plan mode does not allow calling MCP server '{}' ({})", *e.server,
                           tool_name);
    if (e.governance) return "Plan mode does not allow changing governance's plan";
    if (e.page_script) return "Plan mode does not allow running a script or acting in a page";
    // Plan plans: the session's plan (create_plan, update_task), a question to the user and a run
    // started in its place (an agent, a skill that runs as one) are its own work. Every call of
    // such a run meets Plan on the run's road while the screen shows Plan.
    // The assistant's own instruction files are never written in Plan mode, whatever their
    // suffix: only the plans folder is open.
    auto own = [](const std::string& path) {
        return fmt::format(
            "Plan mode: '{}' is one of the assistant's own files (.zorvinta/); only "
            ".zorvinta/plans/ may be written in Plan mode",
            path);
    };
    if (e.own_files) return own(e.writes.empty() ? std::string(".zorvinta") : e.writes.front());
    for (const auto& path : e.writes) {
        auto part = own_files_part(path);
        if (part && *part != "plans") return own(path);
        if (auto concern = identity_concern(tools::resolve_target(path)))
            return fmt::format(
                "Plan mode: '{}' {}; only documentation files with one name are written in this "
                "mode",
                path, *concern);
        if (!is_document(path))
            return fmt::format("Plan mode: {} is restricted to documentation files, not '{}'",
                               tool_name, path);
        // The file written is the one a link leads to: a "notes.md" that links to main.py is
        // main.py.
        std::error_code ec;
        auto real = std::filesystem::weakly_canonical(tools::resolve_target(path), ec);
        if (ec) return fmt::format("Plan mode: {} cannot tell which file '{}' is", tool_name, path);
        if (!is_document(real.string()))
            return fmt::format("Plan mode: {} is restricted to documentation files, not '{}'",
                               tool_name, real.string());
    }
    return std::nullopt;
}

std::optional<std::string> check_plan_mode(const tools::ToolRegistry& registry,
                                           std::string_view tool_name, const nlohmann::json& args) {
    // The file a write goes to is judged as the tool reads it; a call read two ways is refused.
    if (types::read_call(tool_name, args).path_refused) return unreadable_call(tool_name, args);
    auto* tool = registry.get_ref(tool_name);
    return plan_refusal(tool_name, tool ? tool->effect(args) : tools::Effect::unknown_effect());
}

bool writes_own_files(const tools::Effect& e) {
    if (e.own_files) return true;
    for (const auto& w : e.writes)
        if (is_own_instruction_file(w)) return true;
    return false;
}

std::vector<std::filesystem::path> own_configuration_files() {
    std::vector<std::filesystem::path> out;
    if (auto home = platform::profile_dir()) {
        out.push_back(*home / ".zorvinta" / "config.toml");
        out.push_back(*home / ".zorvinta" / "auth.json");
    }
    return out;
}

std::optional<std::string> own_configuration_refusal(
    std::string_view tool_name, const std::vector<std::filesystem::path>& real_targets) {
    if (real_targets.empty()) return std::nullopt;
    for (const auto& own : own_configuration_files()) {
        const auto real_own = tools::real_target(own);
        // Under any name: a hard link or a mount of it is the same file.
        const auto own_id = platform::identity_of(real_own);
        for (const auto& t : real_targets)
            if (t == real_own || t == own || (own_id.exists && platform::identity_of(t) == own_id))
                return fmt::format(
                    "Error: {} refused: '{}' is the assistant's own configuration (its settings, "
                    "sign-in and hook commands), which no tool writes, in any mode; change it "
                    "yourself if it must change",
                    tool_name, t.string());
    }
    return std::nullopt;
}

namespace {

struct MountLine {
    std::string root, type, source;  // what of its file system it shows, its kind, its source
    std::string point;               // where it is mounted
    int shown = 0;                   // how many mounts show its file system (this one too)
};

// The mount `id` as /proc/self/mountinfo describes it.
std::optional<MountLine> mount_line(std::uint64_t id) {
    std::ifstream in("/proc/self/mountinfo");
    std::optional<MountLine> found;
    std::string found_dev;
    std::map<std::string, int> by_dev;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::uint64_t mid = 0;
        std::string parent, devno, root, point;
        if (!(f >> mid >> parent >> devno >> root >> point)) continue;
        ++by_dev[devno];
        if (mid != id) continue;
        std::string word;
        while (f >> word && word != "-") {
        }
        MountLine m;
        m.root = root;
        m.point = point;
        f >> m.type >> m.source;
        found = std::move(m);
        found_dev = devno;
    }
    if (found) found->shown = by_dev[found_dev];
    return found;
}

// Whether `real` lies inside the project by its path but on another mount than the project's
// folder, and that mount shows files from elsewhere (a bind mount, a disk, a network share):
// what it is, in words. A file system of its own made there (a tmpfs for build output) holds
// nothing but what the project puts in it: it is the project's.
std::optional<std::string> mounted_in(const std::filesystem::path& real,
                                      const std::optional<std::filesystem::path>& base) {
    std::error_code ec;
    auto project = base ? tools::real_target(*base) : std::filesystem::current_path(ec);
    if (ec || project.empty()) return std::nullopt;
    auto rel = real.lexically_normal().lexically_relative(project.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    const auto here = mount_of(real), there = mount_of(project);
    if (!here || !there || *here == *there) return std::nullopt;
    const auto m = mount_line(*here);
    // A file system made there and shown nowhere else holds only what the project puts in it.
    if (m && m->root == "/" && m->shown == 1 && (m->type == "tmpfs" || m->type == "ramfs"))
        return std::nullopt;
    if (!m) return std::string("lies on another mount than the project's folder");
    if (m->root != "/")
        return fmt::format(
            "lies in a folder bound in from elsewhere ({} of the {} file system {}, mounted at "
            "{}): what it changes is that folder's, seen under its other names too",
            m->root, m->type, m->source, m->point);
    return fmt::format(
        "lies on a file system of its own ({} {}, mounted at {}){}: what it changes is that "
        "file system's, seen wherever it is mounted",
        m->type, m->source, m->point,
        m->shown > 1 ? fmt::format(", shown at {} places", m->shown) : std::string());
}

}  // namespace

std::optional<std::string> identity_concern(const std::filesystem::path& real,
                                            const std::optional<std::filesystem::path>& base) {
    if (auto what = mounted_in(real, base)) return what;
    const auto id = platform::identity_of(real);
    if (!id.exists) {
        // A new file in another name (a bind mount) of a credential folder of the home.
        std::vector<tools::HomeCredentialStore> folders;
        for (auto& s : tools::home_credential_stores())
            if (!s.prefix) folders.push_back(std::move(s));
        std::filesystem::path below;
        if (folder_by_identity(folders, real, below) && !tools::read_protection(real))
            return std::string(
                "lies in another name (a mount or a link) of a credential folder of the home, "
                "which the read guard closes");
        return std::nullopt;
    }
    // A file closed by its own name is judged by that name (the scope, the own-files mark); one
    // reached under another name is judged as the file it is.
    if (!tools::read_protection(real) && !is_own_instruction_file(real.string()) &&
        tools::guarded_file_identity(real))
        return std::string(
            "is another name (a hard link or a mount) of a file the read guard closes: a "
            "credential or one of the assistant's own files");
    if (id.names > 1)
        return fmt::format(
            "has {} names (hard links): the others cannot be known, may lie anywhere (outside "
            "the project too), and every one of them changes",
            id.names);
    return std::nullopt;
}

namespace {

std::string outside_scope_text(const std::string& path) {
    return fmt::format(
        "Error: Path '{}' is outside your perception scope. Write operations are restricted to "
        "files within your scope directories. Use `/scope add <path>` to add a directory to the "
        "scope group.",
        path);
}

bool inside_policy(const ScopePolicy& policy, const std::filesystem::path& real) {
    bool is_protected = false;
    for (const auto& p : policy.protected_files)
        if (real == tools::real_target(p)) is_protected = true;
    return (!is_protected && tools::is_within_roots(real, policy.whitelisted_dirs)) ||
           tools::is_within_roots(real, policy.scope_folders);
}

}  // namespace

std::optional<std::string> check_declared_writes(
    const ScopePolicy& policy, const std::vector<std::filesystem::path>& real_targets) {
    for (const auto& t : real_targets)
        if (!inside_policy(policy, t)) return outside_scope_text(t.string());
    return std::nullopt;
}

std::optional<std::string> check_perception_scope(const ScopePolicy& policy,
                                                  const tools::ToolRegistry& registry,
                                                  std::string_view tool_name,
                                                  const nlohmann::json& args) {
    if (auto refused = unreadable_target(tool_name, args)) return refused;
    auto cat = category_of(registry, tool_name);
    if (!cat || *cat != ToolCategory::FileWrite) return std::nullopt;
    // A file tool's target is the one its reading names; other tools' every path key counts.
    const auto reading = types::read_call(tool_name, args);
    auto paths = reading.file_tool && !reading.path.empty() ? std::vector<std::string>{reading.path}
                                                            : collect_path_args(args);
    if (paths.empty()) {
        // Tools that write only into folders of their own (the skills folders, the backup
        // store) name no file either.
        bool names_no_file =
            tool_name == "create_plan" || tool_name == "update_task" ||
            tool_name == "install_skill" || tool_name == "undo_file" ||
            (tool_name == "write_file" && args.is_object() &&
             (args.contains("stream_id") ||
              // A close names a stream, not a file: without its stream_id the tool's own text
              // says what is missing, and nothing is written.
              (args.contains("close") && args["close"].is_boolean() && args["close"].get<bool>())));
        if (names_no_file) return std::nullopt;
        // A write that names no file at all is answered with the tool's own text, which says
        // which keys came and which one it expects: the model can mend its call from that.
        if (tool_name == "write_file") return tools::missing_write_path(args).display();
        return fmt::format(
            "Error: no file path found in the arguments of '{}'. Write operations need a path "
            "inside your perception scope.",
            tool_name);
    }
    for (const auto& p : paths)
        if (!inside_policy(policy, tools::real_target(p))) return outside_scope_text(p);
    return std::nullopt;
}

std::vector<std::vector<std::size_t>> plan_tool_batches(const std::vector<types::ToolCall>& calls,
                                                        const tools::ToolRegistry& registry) {
    std::vector<std::vector<std::size_t>> out;
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        auto cat = category_of(registry, calls[i].function.name);
        if (cat && *cat == ToolCategory::ReadOnly) {
            open.push_back(i);
            continue;
        }
        if (!open.empty()) out.push_back(std::move(open));
        open.clear();
        out.push_back({i});
    }
    if (!open.empty()) out.push_back(std::move(open));
    return out;
}

bool all_calls_read_only(const std::vector<std::size_t>& batch,
                         const std::vector<types::ToolCall>& calls,
                         const tools::ToolRegistry& registry) {
    if (batch.empty()) return false;
    for (auto i : batch) {
        if (i >= calls.size()) return false;
        auto cat = category_of(registry, calls[i].function.name);
        if (!cat || *cat != ToolCategory::ReadOnly) return false;
    }
    return true;
}

}  // namespace zv::core
