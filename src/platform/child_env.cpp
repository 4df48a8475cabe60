// Takes the program's secrets out of a child's environment, by value.
#include "platform/child_env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unordered_set>

#include "platform/known_secrets.hpp"

namespace zv::platform {

bool is_secret_variable(std::string_view name, std::string_view value) {
    constexpr std::string_view prefix = "ZORVINTA_";
    if (!name.starts_with(prefix)) return false;
    constexpr std::array<std::string_view, 5> words = {"KEY", "TOKEN", "PASSWORD", "SECRET",
                                                       "CREDENTIAL"};
    for (auto w : words)
        if (name.find(w, prefix.size()) != std::string_view::npos) return true;
    // A proxy address may carry "user:password@" before the host.
    if (name == "ZORVINTA_PROXY_URL") {
        auto scheme = value.find("://");
        auto rest = scheme == std::string_view::npos ? value : value.substr(scheme + 3);
        auto host_end = rest.find_first_of("/?#");
        return rest.substr(0, host_end).find('@') != std::string_view::npos;
    }
    return false;
}

namespace {

// Never destroyed: a child may be started while the process exits.
std::mutex& program_variables_mu = *new std::mutex;  // guards program_variables()
std::vector<std::string>& program_variables() {
    static auto* names = new std::vector<std::string>;
    return *names;
}

}  // namespace

void note_program_variable(std::string_view name) {
    std::lock_guard lk(program_variables_mu);
    auto& names = program_variables();
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

bool is_program_variable(std::string_view name) {
    if (name.starts_with("ZORVINTA_")) return true;
    std::lock_guard lk(program_variables_mu);
    const auto& names = program_variables();
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string without_userinfo(std::string_view address) {
    const auto scheme = address.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const auto end = std::min(address.find_first_of("/?#", start), address.size());
    const auto at = address.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(address);
    return std::string(address.substr(0, start)) + std::string(address.substr(start + at + 1));
}

namespace {

bool is_proxy_variable(std::string_view name) {
    for (const char* p : kProxyVariables)
        if (name == p) return true;
    return false;
}

// The names the redaction gives the secrets in `value`, each once, in order.
std::vector<std::string> secret_names(std::string_view value) {
    std::vector<std::string> names;
    for (auto& s : known_secret_stretches(value))
        if (std::find(names.begin(), names.end(), s.name) == names.end())
            names.push_back(std::move(s.name));
    return names;
}

}  // namespace

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides,
    std::vector<HeldBack>* held) {
    // One pass: the secrets are gathered once for every variable, its name and value together
    // (a name is the user's to choose, and reaches the child as its value does), and the
    // replaced names are looked up in a set. A proxy variable is judged without its own login.
    std::vector<std::string_view> all, values, judged;
    std::vector<std::string> proxies;
    proxies.reserve(std::size(kProxyVariables));
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        all.push_back(kv);
        values.push_back(eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1));
        judged.push_back(kv);
        if (eq != std::string_view::npos && is_proxy_variable(kv.substr(0, eq)) &&
            proxies.size() < proxies.capacity()) {
            proxies.push_back(std::string(kv.substr(0, eq + 1)) + without_userinfo(values.back()));
            judged.back() = proxies.back();
        }
    }
    const std::vector<bool> secret = hold_program_secrets(judged);
    std::unordered_set<std::string_view> replaced;
    for (const auto& [k, v] : overrides) replaced.insert(k);
    // The terminal multiplexer the program runs in is not the user's commands' (they get a
    // multiplexer folder of their own): one that found it would start its windows there,
    // outside anything the program can end. The program's own log window opens there on purpose.
    if (replaced.count("TMUX_TMPDIR"))
        for (std::string_view name : {"TMUX", "TMUX_PANE", "STY"}) replaced.insert(name);
    std::vector<std::string> entries;
    entries.reserve(all.size() + overrides.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto name = all[i].substr(0, all[i].find('='));
        // The program's own settings and key variable (ZORVINTA_BASE_URL, OPENAI_API_KEY for
        // provider openai) were never the commands' to use, and cost no line on every answer. A
        // name that holds a secret itself is told as the redaction shows it.
        if (secret[i] && held && !is_program_variable(name))
            held->push_back(
                {redact_known_secrets(name).value_or(std::string(name)), secret_names(judged[i])});
        if (secret[i] || replaced.count(name)) continue;
        entries.emplace_back(all[i]);
    }
    for (const auto& [k, v] : overrides) entries.push_back(k + "=" + v);
    return entries;
}

std::string held_back_note(const std::vector<HeldBack>& held) {
    if (held.empty()) return {};
    std::string out = "not given to the command: ";
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (i) out += ", ";
        out += held[i].variable + " (it holds ";
        if (held[i].secrets.empty()) out += "a secret of this program";
        for (std::size_t k = 0; k < held[i].secrets.size(); ++k) {
            const auto& name = held[i].secrets[k];
            if (k) out += k + 1 == held[i].secrets.size() ? " and " : ", ";
            // The redaction's own names: "a secret of this program", "text the secret check
            // could not read to the end", or a setting or variable of the program.
            if (name.starts_with("a ") || name.starts_with("text "))
                out += name;
            else
                out += "this program's " + name;
        }
        out += ")";
    }
    out += held.size() == 1 ? "; its value is" : "; their values are";
    out +=
        " kept from every command, since the keys and sign-in tokens this program holds never "
        "reach one";
    return out;
}

void forget_secret_environment(char** env, std::string_view block) {
    std::vector<std::string_view> values;
    std::vector<char*> entries;
    for (char** e = env; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        // Only text still in the first copy: a variable set since lives elsewhere, unseen.
        if (eq == std::string_view::npos || kv.data() < block.data() ||
            kv.data() + kv.size() > block.data() + block.size())
            continue;
        entries.push_back(*e);
        values.push_back(kv.substr(eq + 1));
    }
    const std::vector<bool> secret = hold_program_secrets(values);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!secret[i]) continue;
        char* copy = ::strdup(entries[i]);
        if (!copy) continue;
        for (char** e = env; *e; ++e)
            if (*e == entries[i]) *e = copy;  // kept for the program's life, as environ is
        std::memset(const_cast<char*>(values[i].data()), 0, values[i].size());
    }
}

void forget_secret_environment() {
    // env_start and env_end are the 50th and 51st fields of /proc/self/stat.
    int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[1024];
    ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) return;
    buf[got] = 0;
    std::string_view stat(buf, static_cast<std::size_t>(got));
    auto paren = stat.rfind(')');
    if (paren == std::string_view::npos) return;
    // Field 3 (the state) follows the name.
    std::size_t field = 2, at = paren + 1;
    unsigned long long start = 0, end = 0;
    while (at < stat.size() && field < 51) {
        while (at < stat.size() && stat[at] == ' ') ++at;
        auto stop = stat.find(' ', at);
        if (stop == std::string_view::npos) stop = stat.size();
        ++field;
        if (field == 50) start = std::strtoull(buf + at, nullptr, 10);
        if (field == 51) end = std::strtoull(buf + at, nullptr, 10);
        at = stop;
    }
    if (field < 51 || start == 0 || end <= start) return;
    forget_secret_environment(environ, std::string_view(reinterpret_cast<const char*>(start),
                                                        static_cast<std::size_t>(end - start)));
}

std::vector<std::pair<std::string, std::string>> unattended_overrides(
    std::vector<std::pair<std::string, std::string>> overrides) {
    // git runs its editor through the shell with the file's name after it; other programs may
    // run EDITOR or VISUAL as a program of its own, so those get one that needs no shell.
    const std::string editor =
        "sh -c 'echo \"zorvinta: no editor can run here: the command has no terminal; give the "
        "text on the command line (git commit -m, git merge --no-edit, git rebase without -i)\" "
        ">&2; exit 1'";
    // The sequence editor (rebase -i) comes from its own variable or setting before GIT_EDITOR.
    overrides.insert(overrides.begin(), {{"GIT_EDITOR", editor},
                                         {"GIT_SEQUENCE_EDITOR", editor},
                                         {"EDITOR", "false"},
                                         {"VISUAL", "false"},
                                         {"GIT_TERMINAL_PROMPT", "0"}});
    return overrides;
}

ChildEnvironment::ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides, std::vector<HeldBack>* held)
    : entries_(child_environment(overrides, held)) {
    pointers_.reserve(entries_.size() + 1);
    for (auto& s : entries_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

}  // namespace zv::platform
