// What names this computer: the machine GUID kept by the system and the host name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zv::platform {

// The first non-empty /etc/machine-id, then /var/lib/dbus/machine-id, trimmed; nullopt when
// neither can be read.
std::optional<std::string> machine_guid();

// The same from explicit files, in order.
std::optional<std::string> machine_guid_from(std::initializer_list<std::filesystem::path> files);

// gethostname(); nullopt when it fails or the name is not valid UTF-8.
std::optional<std::string> host_name();

}  // namespace zv::platform
