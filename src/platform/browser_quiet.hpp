// What a browser started for a page is started with, so that it contacts what the page asks and
// no more, and writes only under its own private profile: switches from Chromium's list of
// command-line switches that turn its background services off (updates, sign-in and sync,
// metrics and crash reports, the default-browser check that runs the desktop-settings helper),
// name lookups of its own refused (every request goes through our proxy, which looks names up),
// and an environment whose home and XDG folders lie inside the profile (where GTK, GIO and the
// crash handler would otherwise write under the user's own folders).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zv::platform {

// The switches, added to those a caller gives (a switch already given is not added twice).
void add_quiet_switches(std::vector<std::string>& args);

// The variables set for the browser with its profile at `profile`; the folders are made.
std::vector<std::pair<std::string, std::string>> private_browser_env(
    const std::filesystem::path& profile);

}  // namespace zv::platform
