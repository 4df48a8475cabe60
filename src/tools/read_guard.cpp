// The read guard shared by the file tools and the readers.
#include "tools/read_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <set>
#include <system_error>
#include <vector>

#include "config/locations.hpp"

namespace zv::tools {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> SECRET_FOLDERS = {".ssh", ".aws", ".gnupg", ".docker"};
constexpr std::string_view PROC_SECRET = "/proc";
constexpr std::string_view PRIVATE_KEY = "private key";

// The credential stores of a developer's home, below the home folder: the keys, tokens and
// passwords that version control, package registries, cloud tools and the GitHub client keep.
// A folder closes everything below it; `prefix` matches every name that starts with the last
// part (cargo keeps "credentials" and "credentials.toml").
struct HomeSecret {
    std::string_view rel;
    bool prefix = false;
};
// The assistant's own folder (~/.zorvinta) is closed too, except the parts named below.
constexpr std::array<HomeSecret, 15> HOME_SECRETS = {{
    {".ssh"},
    {".netrc"},
    {".git-credentials"},
    {".config/git/credentials"},  // git's store in its XDG place
    {".gnupg"},
    {".password-store"},
    {".aws"},
    {".azure"},
    {".config/gcloud"},
    {".kube/config"},
    {".docker/config.json"},
    {".npmrc"},
    {".pypirc"},
    {".cargo/credentials", true},
    {".config/gh/hosts.yml"},
}};

// The key types of ssh-keygen: a private key is named id_<type>, its public half ends in ".pub".
constexpr std::array<std::string_view, 5> KEY_TYPES = {"rsa", "dsa", "ecdsa", "ed25519", "xmss"};

bool is_private_key_name(std::string_view name) {
    if (!name.starts_with("id_") || name.ends_with(".pub")) return false;
    auto rest = name.substr(3);
    for (auto t : KEY_TYPES) {
        if (!rest.starts_with(t)) continue;
        if (rest.size() == t.size()) return true;
        char next = rest[t.size()];
        if (next == '_' || next == '-' || next == '.') return true;
    }
    return false;
}

std::optional<fs::path> home_folder() {
    auto path = config::default_config_path();
    if (!path) return std::nullopt;
    std::error_code ec;
    auto home = path->parent_path().parent_path();
    auto real = fs::weakly_canonical(home, ec);
    return ec ? home.lexically_normal() : real;
}

// The home credential store that holds `real`, as written in the list ("~/.netrc").
std::optional<std::string> home_secret_of(const fs::path& real) {
    auto home = home_folder();
    if (!home) return std::nullopt;
    auto rel = real.lexically_normal().lexically_relative(*home);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& p : rel) parts.push_back(p.string());
    for (const auto& s : HOME_SECRETS) {
        std::vector<std::string> want;
        for (const auto& p : fs::path(s.rel)) want.push_back(p.string());
        if (parts.size() < want.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < want.size() && same; ++i) {
            bool last = i + 1 == want.size();
            same = s.prefix && last ? std::string_view(parts[i]).starts_with(want[i])
                                    : parts[i] == want[i];
        }
        if (same) return "~/" + std::string(s.rel) + (s.prefix ? "*" : "");
    }
    return std::nullopt;
}

// The user configuration file as a real path (it holds the keys and the saved sign-in).
std::optional<fs::path> user_config_file() {
    auto path = config::default_config_path();
    if (!path) return std::nullopt;
    std::error_code ec;
    auto real = fs::weakly_canonical(*path, ec);
    if (ec) return path->lexically_normal();
    return real;
}

// Folders of the assistant's own folder that the model may read with the file tools: the
// governance workspace and the saved plans. Everything else there (configuration, sign-in,
// session database, logs, machine id, skills, agents, personas) is closed; skills and agents are
// read through their own tools.
constexpr std::array<std::string_view, 2> OPEN_OWN_FOLDERS = {"workspace", "plans"};

// Per-process files that hold secrets: the environment (keys), the memory, the command line
// (a key given as an option), and what maps the memory.
constexpr std::array<std::string_view, 6> PROCESS_SECRETS = {"environ", "mem",     "cmdline",
                                                             "auxv",    "pagemap", "map_files"};

bool is_process_part(std::string_view s) {
    if (s == "self" || s == "thread-self") return true;
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "/proc/<pid>/environ", "/proc/<pid>/task/<tid>/mem", … (also through self and thread-self).
bool is_process_secret(const fs::path& real) {
    std::vector<std::string> parts;
    for (const auto& p : real.lexically_normal()) parts.push_back(p.string());
    if (parts.size() < 4 || parts[0] != "/" || parts[1] != "proc" || !is_process_part(parts[2]))
        return false;
    std::size_t i = 3;
    if (parts.size() >= 6 && parts[3] == "task" && is_process_part(parts[4])) i = 5;
    for (auto name : PROCESS_SECRETS)
        if (parts[i] == name) return true;
    return false;
}

// True when `real` lies in the closed part of the assistant's own folder.
bool in_closed_own_folder(const fs::path& real) {
    auto config = user_config_file();
    if (!config) return false;
    const fs::path own = config->parent_path();
    auto rel = real.lexically_normal().lexically_relative(own);
    if (rel.empty() || *rel.begin() == "..") return false;
    if (rel == ".") return true;
    for (auto open : OPEN_OWN_FOLDERS)
        if (*rel.begin() == open) return false;
    return true;
}

// The identities (device, inode) of the guarded files that have more than one name: only those
// can be reached by a hard link from elsewhere. Found by a bounded walk of every guarded store,
// links not followed.
using Identity = std::pair<dev_t, ino_t>;
constexpr std::size_t kMaxWalked = 20000;

void collect_linked(const fs::path& at, std::set<Identity>& out, std::size_t& budget, int depth,
                    const std::vector<fs::path>& skip) {
    if (budget == 0) return;
    --budget;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        if (st.st_nlink > 1) out.insert({st.st_dev, st.st_ino});
        return;
    }
    if (!S_ISDIR(st.st_mode) || depth > 12) return;
    for (const auto& s : skip)
        if (at == s) return;
    DIR* d = ::opendir(at.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        collect_linked(at / e->d_name, out, budget, depth + 1, skip);
        if (budget == 0) break;
    }
    ::closedir(d);
}

std::set<Identity> linked_secrets() {
    std::set<Identity> out;
    auto home = home_folder();
    if (!home) return out;
    std::size_t budget = kMaxWalked;
    std::vector<fs::path> skip;
    if (auto own = own_folder()) {
        for (auto open : OPEN_OWN_FOLDERS) skip.push_back(*own / open);
        collect_linked(*own, out, budget, 0, skip);
    }
    for (const auto& s : HOME_SECRETS) {
        fs::path at = *home / s.rel;
        if (!s.prefix) {
            collect_linked(at, out, budget, 0, skip);
            continue;
        }
        std::error_code ec;
        for (fs::directory_iterator it(at.parent_path(), ec), end; !ec && it != end;
             it.increment(ec))
            if (it->path().filename().string().starts_with(at.filename().string()))
                collect_linked(it->path(), out, budget, 0, skip);
    }
    return out;
}

bool is_guarded_identity(const struct stat& st) {
    // A file with one name is no other file's link. The walk is made afresh each time, as a link
    // made a moment ago counts at once.
    if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return false;
    return linked_secrets().count({st.st_dev, st.st_ino}) > 0;
}

ToolError hard_link_refusal(std::string_view shown) {
    return ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                        "': it is another name (a hard link) of a guarded "
                                        "credential file");
}

}  // namespace

Status<ToolError> check_read_fd(int fd, std::string_view shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return ok();
    if (is_guarded_identity(st)) return err(hard_link_refusal(shown));
    // The name the opened file really has now, whatever links led to it.
    char target[PATH_MAX];
    auto link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return ok();
    return check_read_path(fs::path(std::string(target, static_cast<std::size_t>(n))), shown);
}

platform::ReadOptions guarded_read(std::string shown) {
    platform::ReadOptions o;
    o.check_fd = [shown = std::move(shown)](int fd) -> std::optional<std::string> {
        if (auto ok = check_read_fd(fd, shown); !ok) return ok.error().text();
        return std::nullopt;
    };
    return o;
}

std::optional<fs::path> own_folder() {
    auto config = user_config_file();
    if (!config) return std::nullopt;
    return config->parent_path();
}

std::span<const std::string_view> secret_folder_names() {
    return SECRET_FOLDERS;
}

std::optional<WalkExclusion> config_exclusion(const fs::path& real_root) {
    auto config = user_config_file();
    if (!config) return std::nullopt;
    auto rel = config->lexically_relative(real_root.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    if (config->parent_path() == real_root.lexically_normal())
        return WalkExclusion{config->filename().string(), false};
    return WalkExclusion{config->parent_path().filename().string(), true};
}

bool is_secret_folder_name(std::string_view name) {
    for (auto s : SECRET_FOLDERS)
        if (name == s) return true;
    return false;
}

std::optional<std::string> read_protection(const fs::path& real) {
    for (const auto& part : real) {
        auto name = part.string();
        if (is_secret_folder_name(name)) return name;
    }
    if (auto store = home_secret_of(real)) return store;
    if (is_private_key_name(real.filename().string())) return std::string(PRIVATE_KEY);
    if (auto config = user_config_file(); config && real.lexically_normal() == *config)
        return config->string();
    if (in_closed_own_folder(real)) return own_folder()->string();
    if (is_process_secret(real)) return std::string(PROC_SECRET);
    return std::nullopt;
}

Status<ToolError> check_read_path(const fs::path& real, std::string_view shown) {
    auto why = read_protection(real);
    if (!why) {
        // The same file under another name (a hard link) is judged as the file itself.
        struct stat st {};
        if (::stat(real.c_str(), &st) == 0 && is_guarded_identity(st))
            return err(hard_link_refusal(shown));
        return ok();
    }
    if (why->starts_with("~/"))
        return err(ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                                "': it is a credential store (" + *why +
                                                "), which holds keys, tokens or passwords"));
    if (*why == PRIVATE_KEY)
        return err(ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                                "': it is named as a private key"));
    if (is_secret_folder_name(*why))
        return err(ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                                "': path contains sensitive component '" + *why +
                                                "'"));
    if (*why == PROC_SECRET)
        return err(ToolError::permission_denied(
            "Cannot read '" + std::string(shown) +
            "': a process's environment, memory and command line can hold secrets"));
    if (auto config = user_config_file(); config && *why == config->string())
        return err(ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                                "': it is the assistant's own configuration file, "
                                                "which holds its keys and sign-in"));
    return err(ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                            "': it is in the assistant's own folder '" + *why +
                                            "', which holds its keys, sign-in, sessions and logs"));
}

std::vector<WalkExclusion> walk_exclusions(const fs::path& real_root) {
    std::vector<WalkExclusion> out;
    if (auto config = config_exclusion(real_root)) out.push_back(*config);
    // Only a walk of the whole file system meets /proc below its root.
    if (real_root.lexically_normal() == real_root.root_path())
        out.push_back(WalkExclusion{"proc", true, true});
    return out;
}

}  // namespace zv::tools
