// The small readers tools share to declare their effect from a call's arguments.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "config/locations.hpp"
#include "platform/url_server.hpp"
#include "tools/effect_args.hpp"
#include "tools/files/file_backup.hpp"
#include "tools/paths.hpp"
#include "tools/read_guard.hpp"
#include "types/call_reading.hpp"

namespace zv::tools {

std::string effect_string_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string host_of_url(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url.substr(0, url.find('/')));
    std::string name(url.substr(0, scheme));
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto rest = url.substr(scheme + 3);
    if (name == "http" || name == "https") {
        // Read as the HTTP library reads it; an address that reads as two servers is shown
        // whole (the tools refuse it).
        if (auto read = platform::read_http_url(url)) return read->host + ":" + read->port;
        return std::string(rest.substr(0, rest.find_first_of("/?#")));
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    auto [host, port] = platform::split_authority(rest);
    if (host.empty()) return {};
    // The port the connection goes to: the one written, else the scheme's.
    if (port.empty())
        port = name == "https" || name == "wss" ? "443"
               : name == "http" || name == "ws" ? "80"
                                                : "";
    return port.empty() ? std::string(host) : std::string(host) + ":" + std::string(port);
}

bool url_is_page_content(std::string_view url) {
    // Read as the browser reads an address: tabs and line breaks anywhere dropped, blanks and
    // control characters around it trimmed, the scheme in any letter case.
    const std::string u = platform::browser_clean(url);
    std::size_t colon = 0;
    while (colon < u.size() &&
           (std::isalnum(static_cast<unsigned char>(u[colon])) ||
            (colon > 0 && (u[colon] == '+' || u[colon] == '-' || u[colon] == '.'))))
        ++colon;
    // No scheme: the browser finds no page for it.
    if (colon == 0 || colon >= u.size() || u[colon] != ':' ||
        !std::isalpha(static_cast<unsigned char>(u[0])))
        return false;
    std::string scheme = u.substr(0, colon);
    for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (scheme == "http" || scheme == "https") return false;
    if (scheme == "about") {
        std::string rest = u.substr(colon + 1);
        for (auto& ch : rest) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return !(rest == "blank" || rest.starts_with("blank#") || rest.starts_with("blank?"));
    }
    // data:, javascript:, blob:, file: (a file the model may have written) and every other.
    return true;
}

namespace {

// Whether `path` (as written, or the real file it leads to) lies in a folder named .zorvinta,
// outside its plans and workspace: one of the assistant's own files.
bool names_own_file(const std::filesystem::path& path) {
    for (const auto& p : {path.lexically_normal(), real_target(path)}) {
        bool below = false;
        for (const auto& part : p) {
            if (below) return part != "plans" && part != "workspace";
            below = part == ".zorvinta";
        }
        if (below) return true;
    }
    return false;
}

// The words of `text` that may be paths: split at blanks, quotes and the shell's punctuation.
void path_words(std::string_view text, std::vector<std::string>& out, std::size_t bound) {
    std::string word;
    auto flush = [&] {
        if (!word.empty() && out.size() < bound) out.push_back(word);
        word.clear();
    };
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) ||
            std::string_view("'\"`;|&<>()=,{}[]").find(c) != std::string_view::npos)
            flush();
        else
            word += c;
    }
    flush();
}

void collect_strings(const nlohmann::json& v, std::vector<std::string>& out, int depth) {
    if (out.size() >= 256 || depth > 32) return;
    if (v.is_string()) {
        out.push_back(v.get<std::string>());
    } else if (v.is_object()) {
        for (const auto& [k, item] : v.items()) collect_strings(item, out, depth + 1);
    } else if (v.is_array()) {
        for (const auto& item : v) collect_strings(item, out, depth + 1);
    }
}

// The own file with several names, with its names in `st`.
std::optional<std::filesystem::path> own_file_with_names(struct stat& st) {
    auto config = config::default_config_path();
    if (!config) return std::nullopt;
    for (const auto& own : {*config, config->parent_path() / "auth.json"})
        if (::stat(own.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) return own;
    return std::nullopt;
}

// Another name of the file `st` describes, looked for under `top` (at most `budget` entries,
// `depth` folders deep, on the file's own file system, never into links): "" when none was found
// there.
std::string other_name_under(const std::filesystem::path& top, const std::filesystem::path& own,
                             const struct stat& st, int budget, int depth) {
    namespace fs = std::filesystem;
    // A hard link lies on the file's own file system.
    if (struct stat there{}; ::stat(top.c_str(), &there) != 0 || there.st_dev != st.st_dev)
        return {};
    std::error_code ec;
    int seen = 0;
    for (fs::recursive_directory_iterator
             it(top, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end && seen < budget; it.increment(ec), ++seen) {
        if (it.depth() > depth) {
            it.disable_recursion_pending();
            continue;
        }
        const auto& p = it->path();
        if (it->is_symlink(ec)) continue;
        if (it->is_directory(ec)) {
            const auto name = p.filename().string();
            struct stat folder {};
            if (name == "proc" || name == "node_modules" || name == ".git" ||
                ::lstat(p.c_str(), &folder) != 0 || folder.st_dev != st.st_dev)
                it.disable_recursion_pending();
            continue;
        }
        struct stat here {};
        if (p != own && ::lstat(p.c_str(), &here) == 0 && here.st_dev == st.st_dev &&
            here.st_ino == st.st_ino)
            return p.string();
    }
    return {};
}

// The other name found for the file `st` describes, looked for once per file.
std::string other_name_of(const std::filesystem::path& own, const struct stat& st) {
    static std::mutex mu;  // guards found
    static std::map<std::pair<dev_t, ino_t>, std::string> found;
    {
        std::lock_guard lk(mu);
        // Kept while it still is that file (an inode number is given again to a later file).
        struct stat there {};
        if (auto it = found.find({st.st_dev, st.st_ino});
            it != found.end() &&
            (it->second.empty() || (::lstat(it->second.c_str(), &there) == 0 &&
                                    there.st_dev == st.st_dev && there.st_ino == st.st_ino)))
            return it->second;
    }
    // The home folder, then the project the user works in (where a dotfiles folder or a copy
    // made with cp -al often lies): bounded, so the start stays quick.
    std::string other;
    if (auto home = own.parent_path().parent_path(); !home.empty())
        other = other_name_under(home, own, st, 50000, 6);
    std::error_code ec;
    if (auto project = std::filesystem::current_path(ec); other.empty() && !ec)
        other = other_name_under(project, own, st, 20000, 8);
    std::lock_guard lk(mu);
    found[{st.st_dev, st.st_ino}] = other;
    return other;
}

}  // namespace

std::optional<std::string> own_file_second_name() {
    struct stat st {};
    auto own = own_file_with_names(st);
    if (!own) return std::nullopt;
    const std::string other = other_name_of(*own, st);
    return fmt::format(
        "{} has {} names: {}. A command can change it through the other name, which no reading "
        "of the command's words can rule out (a folder it names, one it works in, a script it "
        "runs), so every command is asked for (or refused where nobody can be asked). Remove the "
        "other name, or make it a symbolic link to {}, and this ends",
        own->string(), st.st_nlink,
        other.empty() ? fmt::format("its other name is not in the home folder or the project "
                                    "folder; find / -xdev -samefile {} shows where it is",
                                    own->string())
                      : "it is also " + other,
        own->string());
}

void declare_named_own_files(const nlohmann::json& args, Effect& e) {
    // The configuration with another name somewhere (a hard link) can be written by any command
    // under a name no reading of its words sees: built from parts (quotes, variables, globs), a
    // folder it names or works in that holds the other name, a script it runs. Every command is
    // then judged as writing it, and says why. A server's call reaches only what its words name,
    // judged below.
    if (struct stat st{}; e.command)
        if (auto own = own_file_with_names(st)) {
            e.own_files = true;
            const auto other = other_name_of(*own, st);
            e.own_files_reason = fmt::format(
                "{} has another name ({}), through which a command can change it unseen. Remove "
                "the other name or make it a symbolic link",
                own->string(),
                other.empty() ? fmt::format("a hard link, not in the home folder or the project "
                                            "folder: find / -xdev -samefile {} shows where it is",
                                            own->string())
                              : other + ", a hard link");
            return;
        }
    std::vector<std::string> strings;
    collect_strings(args, strings, 0);
    std::vector<std::string> words;
    for (const auto& s : strings) path_words(s, words, 4096);
    for (auto word : words) {
        if (word.starts_with("file://")) word.erase(0, 7);
        if (word.empty() || word.size() > 4096) continue;
        std::filesystem::path p = resolve_path(word);
        // A path, or a word that names the folder itself, judged by name; any word that names
        // a file there now, judged by what the file is: another name (a hard link, a mount) of
        // the configuration, a credential or one of the assistant's files is that file.
        const bool named =
            word.find('/') != std::string::npos || word.find(".zorvinta") != std::string::npos;
        if (named && names_own_file(p)) {
            e.own_files = true;
            return;
        }
        if (const auto real = real_target(p);
            !read_protection(real) && guarded_file_identity(real)) {
            e.own_files = true;
            return;
        }
    }
}

void declare_backup_bookkeeping(Effect& e) {
    const auto backups = backups::backups_base_dir();
    e.bookkeeping.push_back(backups.string());
    e.bookkeeping.push_back(
        (backups.parent_path().parent_path() / ".git" / "info" / "exclude").string());
}

Effect reading_at(const nlohmann::json& args, const char* key) {
    auto path = effect_string_arg(args, key);
    return Effect::reading(path.empty() ? std::string(".") : path);
}

Effect editing_in_place(std::string_view tool, const nlohmann::json& args) {
    auto path = types::read_call(tool, args).path;
    if (path.empty()) return Effect::unknown_effect();
    Effect e = Effect::writing(path);
    e.reads.push_back(path);
    e.programs.push_back("git");  // the backup first asks git whether a commit cleared them
    declare_backup_bookkeeping(e);
    return e;
}

}  // namespace zv::tools
