// Reading and writing agent definition files (TOML, keys in the definition's order).
#include "governance/agent_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/text.hpp"
#include "runtime/log.hpp"
#include "types/agent_name.hpp"

namespace zv::governance {
namespace {

namespace fs = std::filesystem;

spdlog::logger& lg() {
    return zv::log::get("zorvinta_core::agent");
}

void append_toml_string(std::string& out, std::string_view s) {
    out += config::detail::toml_basic_string(s);
}

}  // namespace

// Keys are written by hand in a fixed order. `model` and `tools` appear only when set, so an unset
// value stays unset after a round trip, while a set but empty list becomes "tools = []" and reads
// back as an empty list.
std::string agent_file_to_toml(const AgentFile& d) {
    std::string out;
    auto line = [&](const char* key, std::string_view v) {
        out += key;
        out += " = ";
        append_toml_string(out, v);
        out += '\n';
    };
    line("name", d.name);
    line("description", d.description);
    line("system_prompt", d.system_prompt);
    if (d.model) line("model", *d.model);
    if (d.tools) {
        out += "tools = [";
        for (std::size_t i = 0; i < d.tools->size(); ++i) {
            if (i) out += ", ";
            append_toml_string(out, (*d.tools)[i]);
        }
        out += "]\n";
    }
    // Written even when false; save_governance_agent reads this flag back from an existing file to
    // decide whether it may be replaced.
    out += d.daily_disabled ? "daily_disabled = true\n" : "daily_disabled = false\n";
    return out;
}

// Only a syntax error fails. A missing key, or one of an unusable type, falls back to empty, unset
// or false: `daily_disabled = "yes"` reads as false.
Result<AgentFile> agent_file_from_toml(std::string_view text) {
    toml::table t;
    try {
        t = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return err(std::string(e.description()));
    }
    AgentFile d;
    d.name = t["name"].value_or(std::string());
    d.description = t["description"].value_or(std::string());
    d.system_prompt = t["system_prompt"].value_or(std::string());
    if (auto m = t["model"].value<std::string>()) d.model = *m;
    if (auto* arr = t["tools"].as_array()) {
        // Set before the loop, so an empty array gives an empty list rather than no list. Elements
        // that aren't strings are dropped: ["a", 3] yields one tool.
        d.tools.emplace();
        for (const auto& e : *arr)
            if (auto s = e.value<std::string>()) d.tools->push_back(*s);
    }
    d.daily_disabled = t["daily_disabled"].value_or(false);
    return d;
}

Result<std::vector<AgentFile>> list_agent_files(const fs::path& dir) {
    std::vector<AgentFile> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    fs::directory_iterator it(dir, ec);
    if (ec) return err("Failed to read agent directory: " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return err("Failed to read agent directory: " + ec.message());
        const auto& p = it->path();
        // This also passes over the temporary files of save_governance_agent: ".x.toml.tmp-42" has
        // the extension ".tmp-42".
        if (p.extension() != ".toml") continue;
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        auto d = in ? agent_file_from_toml(ss.str()) : Result<AgentFile>(err("cannot read"));
        if (!d) {
            lg().warn("AgentManager: skipping bad agent file {}: {}", p.string(), d.error());
            continue;
        }
        out.push_back(std::move(*d));
    }
    return out;
}

bool valid_agent_name(std::string_view name) {
    return types::is_valid_agent_name(name);
}

Status<> save_governance_agent(const fs::path& dir, const AgentFile& def) {
    // With an empty folder the path below would be relative to the working directory.
    if (dir.empty()) return err(std::string("Failed to read agent directory: no agents folder"));
    std::error_code ec;
    fs::create_directories(dir, ec);
    auto path = dir / (def.name + ".toml");
    // The link itself is examined, not its target: a symbolic link, even a dangling one, counts as
    // existing and is then refused because it isn't a regular file.
    auto st = fs::symlink_status(path, ec);
    if (fs::exists(st)) {
        // Only a definition this mode made itself may be replaced; never a user's own.
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        auto old = fs::is_regular_file(st) && in ? agent_file_from_toml(ss.str())
                                                 : Result<AgentFile>(err("unreadable"));
        if (!old || !old->daily_disabled)
            return err(fmt::format("Agent '{}' already exists", def.name));
    }
    auto text = agent_file_to_toml(def);
    // The temporary file sits in the same folder so that rename stays within one file system and
    // swaps the whole definition in at once; a reader never meets a half-written one.
    auto tmp = dir / fmt::format(".{}.toml.tmp-{}", def.name, ::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return err("Failed to read agent directory: " + std::string(std::strerror(errno)));
    bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the expression so that the descriptor is released even after a failed
    // write.
    wrote = ::close(fd) == 0 && wrote;
    if (!wrote || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // The message is taken before unlink, which may overwrite errno.
        auto why = std::string(std::strerror(errno));
        ::unlink(tmp.c_str());
        return err("Failed to read agent directory: " + why);
    }
    return zv::ok();
}

}  // namespace zv::governance
