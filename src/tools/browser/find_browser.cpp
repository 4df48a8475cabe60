// Browser discovery on POSIX systems. BROWSER_PATH and the configured path are taken as written
// (trimmed); the default browser counts only when it is Chromium-based; names and install places
// count when they are executable regular files.
#include "tools/browser/find_browser.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/regular_file.hpp"
#include "runtime/ascii_text.hpp"

namespace zv::tools {

namespace fs = std::filesystem;

namespace {

// Picks the browser program to start by trying sources in a fixed order and stopping at the first
// hit. find_browser_in drives the search: an explicit setting is returned without a check on disk,
// then come the user's default, the names below looked up on PATH, and the fixed places.
// default_browser turns an environment entry or a desktop entry into a program name, and resolve
// turns that name into an executable path or nothing. The environment is read afresh on each
// search, so a changed variable takes effect at the next call.
constexpr const char* kProgramNames[] = {"chromium",
                                         "chromium-browser",
                                         "google-chrome",
                                         "google-chrome-stable",
                                         "brave-browser",
                                         "microsoft-edge",
                                         "microsoft-edge-stable",
                                         "vivaldi",
                                         "vivaldi-stable",
                                         "opera"};

// stat follows links, so a link counts by its target. The regular-file test is needed beside
// access, because X_OK also succeeds on a folder that may be searched.
bool executable(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> resolve(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // A name with a slash is a path already: it is tested as it stands and not looked up on PATH,
    // as a shell does.
    if (name.find('/') != std::string::npos) {
        if (executable(name)) return name;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        // An empty entry between two colons means the current folder: with "/usr/bin::/bin" the
        // second candidate is "./" plus the name.
        auto candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (executable(candidate)) return candidate.string();
        // Needed to end the loop: npos + 1 wraps to 0, so the next substr would give the same text
        // again for ever.
        if (colon == std::string_view::npos) break;
        rest = rest.substr(colon + 1);
    }
    return std::nullopt;
}

// The user's own folder comes before the system's. default_browser takes the first folder that
// holds an entry, so a user's copy of a desktop file hides the system's.
std::vector<fs::path> application_dirs() {
    std::vector<fs::path> dirs;
    if (const char* h = std::getenv("XDG_DATA_HOME"); h && *h)
        dirs.emplace_back(fs::path(h) / "applications");
    else if (const char* home = std::getenv("HOME"); home && *home)
        dirs.emplace_back(fs::path(home) / ".local/share/applications");
    std::string data = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "";
    // Unset and empty are treated alike; both fall back to the two standard folders.
    if (data.empty()) data = "/usr/local/share:/usr/share";
    std::stringstream ss(data);
    for (std::string d; std::getline(ss, d, ':');)
        if (!d.empty()) dirs.emplace_back(fs::path(d) / "applications");
    return dirs;
}

// The folders of the desktop's configuration, most important first: XDG_CONFIG_HOME (else
// ~/.config), then XDG_CONFIG_DIRS (else /etc/xdg).
std::vector<fs::path> config_dirs() {
    std::vector<fs::path> dirs;
    // A relative XDG_CONFIG_HOME is ignored and HOME is used instead, so the lists read do not
    // depend on the current folder.
    if (const char* h = std::getenv("XDG_CONFIG_HOME"); h && *h && fs::path(h).is_absolute())
        dirs.emplace_back(h);
    else if (const char* home = std::getenv("HOME"); home && *home)
        dirs.emplace_back(fs::path(home) / ".config");
    std::string rest = std::getenv("XDG_CONFIG_DIRS") ? std::getenv("XDG_CONFIG_DIRS") : "";
    if (rest.empty()) rest = "/etc/xdg";
    std::stringstream ss(rest);
    for (std::string d; std::getline(ss, d, ':');)
        if (!d.empty()) dirs.emplace_back(d);
    return dirs;
}

// The desktop entries named for http:// in a mimeapps.list's [Default Applications] group.
std::vector<std::string> http_handlers(const fs::path& file) {
    platform::ReadOptions options;
    auto text = platform::read_regular_file(file, 1 << 20, nullptr, options);
    // A list that is absent or cannot be read names no handler, and the caller goes on to the next
    // list.
    if (!text) return {};
    std::vector<std::string> out;
    std::stringstream ss(*text);
    bool defaults = false;
    for (std::string line; std::getline(ss, line);) {
        line = trimmed_ascii(line);
        if (line.starts_with('[')) {
            // Set anew at each group header, so the flag goes off when the next group starts, and
            // lines before the first header are skipped.
            defaults = line == "[Default Applications]";
            continue;
        }
        constexpr std::string_view kKey = "x-scheme-handler/http";
        if (!defaults || !line.starts_with(kKey)) continue;
        auto rest = trimmed_ascii(line.substr(kKey.size()));
        // The prefix test also lets "x-scheme-handler/https=..." through; there the rest starts
        // with "s", not "=", and the line is skipped.
        if (!rest.starts_with('=')) continue;
        std::stringstream entries(rest.substr(1));
        // The value is a list in order of preference: "=a.desktop;b.desktop;" gives a.desktop,
        // then b.desktop, and the closing semicolon adds nothing.
        for (std::string e; std::getline(entries, e, ';');)
            if (auto t = trimmed_ascii(e); !t.empty()) out.push_back(t);
        // Only the first http line of the group counts, even when its value is empty.
        break;
    }
    return out;
}

// The user's default web browser: BROWSER (its first entry that resolves), else what the
// desktop's mimeapps.list files name for http:// links, read in the order freedesktop.org's
// rules for default applications give (each configuration folder's
// "<desktop>-mimeapps.list" for the names in XDG_CURRENT_DESKTOP, then its "mimeapps.list", then
// the same in each data folder's applications/). They are read, never run: the desktop's own
// helper (xdg-settings) starts a dozen programs and talks to the session bus.
std::optional<std::string> default_browser() {
    if (const char* b = std::getenv("BROWSER"); b && *b) {
        std::stringstream ss(b);
        for (std::string entry; std::getline(ss, entry, ':');) {
            // Arguments are cut at the first space: "chromium %s" becomes "chromium". An entry
            // that starts with a space becomes empty, which resolve refuses.
            std::string program = trimmed_ascii(entry.substr(0, entry.find(' ')));
            // Returned whatever kind of browser it is. If it is not Chromium-based,
            // find_browser_in drops it and goes on to the names on PATH; the mimeapps.list files
            // are then not read.
            if (auto found = resolve(program)) return found;
        }
    }
    std::vector<std::string> desktops;
    if (const char* d = std::getenv("XDG_CURRENT_DESKTOP"); d && *d) {
        std::stringstream ss(d);
        for (std::string name; std::getline(ss, name, ':');) {
            // The list files carry the desktop's name in lower case: "GNOME" leads to
            // "gnome-mimeapps.list".
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The name becomes part of a file name, so one with a slash is dropped: it would point
            // into another folder.
            if (!name.empty() && name.find('/') == std::string::npos) desktops.push_back(name);
        }
    }
    std::vector<fs::path> lists;
    // For "ubuntu:GNOME" each folder adds ubuntu-mimeapps.list, gnome-mimeapps.list and
    // mimeapps.list, in that order, before the next folder is added.
    auto add_folder = [&](const fs::path& dir) {
        for (const auto& d : desktops) lists.push_back(dir / (d + "-mimeapps.list"));
        lists.push_back(dir / "mimeapps.list");
    };
    for (const auto& dir : config_dirs()) add_folder(dir);
    for (const auto& dir : application_dirs()) add_folder(dir);
    for (const auto& list : lists) {
        for (const auto& desktop : http_handlers(list)) {
            // A handler has to be a plain file name, since it is joined to each applications
            // folder below.
            if (desktop.find('/') != std::string::npos) continue;
            for (const auto& dir : application_dirs()) {
                platform::ReadOptions options;
                auto text = platform::read_regular_file(dir / desktop, 1 << 20, nullptr, options);
                if (!text) continue;
                // The first desktop file that can be read settles the answer: with no Exec
                // program, or one that does not resolve, the result is nothing and later handlers
                // are not tried. A handler found in no folder is passed over for the next one.
                if (auto program = desktop_exec_program(*text)) return resolve(*program);
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> desktop_exec_program(const std::string& text) {
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) {
        // Matches at position 0 only, so "TryExec=" does not count. Groups are not tracked: the
        // first Exec= line in the text is used.
        if (line.rfind("Exec=", 0) != 0) continue;
        std::string cmd = trimmed_ascii(line.substr(5));
        if (cmd.empty()) return std::nullopt;
        if (cmd[0] == '"') {
            auto close = cmd.find('"', 1);
            // For "/opt/a b" in quotes the closing quote is at 9, so 8 characters from position 1
            // are taken and the space is kept. Without a closing quote the rest of the line is the
            // program.
            return cmd.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        }
        return cmd.substr(0, cmd.find_first_of(" \t"));
    }
    return std::nullopt;
}

bool chromium_based(const std::string& program) {
    // Only the last part of the path is searched, so a folder called "chrome" does not make its
    // programs match. The test is case-sensitive, and a link is judged by its own name, not its
    // target's.
    std::string name = fs::path(program).filename().string();
    for (const char* hint :
         {"chromium", "chrome", "brave", "msedge", "microsoft-edge", "vivaldi", "opera"})
        if (name.find(hint) != std::string::npos) return true;
    return false;
}

const std::vector<std::string>& usual_browser_places() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<std::string> places = {
        "/usr/bin/chromium",      "/usr/bin/chromium-browser",     "/snap/bin/chromium",
        "/usr/bin/google-chrome", "/usr/bin/google-chrome-stable", "/opt/google/chrome/chrome",
        "/usr/bin/brave-browser", "/usr/bin/microsoft-edge",       "/usr/bin/vivaldi",
        "/usr/bin/opera"};
    return places;
}

Result<std::string, ToolError> find_browser(const std::optional<std::string>& configured) {
    return find_browser_in(configured, usual_browser_places());
}

Result<std::string, ToolError> find_browser_in(const std::optional<std::string>& configured,
                                               const std::vector<std::string>& places) {
    // A blank value counts as unset. Any other ends the search here, even if no such file exists,
    // so a mistyped path is not silently replaced by another browser.
    if (const char* env = std::getenv("BROWSER_PATH"); env && !trimmed_ascii(env).empty())
        return trimmed_ascii(env);
    if (configured && !trimmed_ascii(*configured).empty()) return trimmed_ascii(*configured);
    // A default of another kind is no error; the search just goes on.
    if (auto d = default_browser(); d && chromium_based(*d)) return *d;
    // The array's order is the order of preference: the first name found anywhere on PATH wins
    // over later names in earlier folders.
    for (const char* n : kProgramNames)
        if (auto found = resolve(n)) return *found;
    for (const auto& p : places)
        if (executable(p)) return p;
    return err(ToolError::execution(
        "No Chromium-based browser found. Searched for: Google Chrome, Chrome Canary, Brave "
        "Browser, Microsoft Edge, Chromium, Vivaldi, Opera. Set the BROWSER_PATH environment "
        "variable, configure browser_path in config, or install one of: Google Chrome, Brave, "
        "Edge, Chromium, Opera, Vivaldi, Arc, Yandex."));
}

}  // namespace zv::tools
