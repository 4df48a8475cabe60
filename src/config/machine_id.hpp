// A stable identity of this computer for the tunnel: a salted hash of the machine GUID, or of the
// host name and profile folder where no GUID can be read. Not a secret and never a credential.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zv::config {

// Where the identity's ingredients come from; tests replace them.
struct MachineIdSources {
    std::function<std::optional<std::string>()> machine_guid;
    std::function<std::optional<std::string>()> host_name;
    std::function<std::optional<std::filesystem::path>()> profile_dir;
    // The working folder, used for the identity file when there is no profile folder.
    std::filesystem::path current_dir;
};

// The sources of this system: /etc/machine-id (then /var/lib/dbus/machine-id), gethostname,
// the configuration home folder.
MachineIdSources system_machine_id_sources();

// "zv-" and 32 lowercase hex digits: the first 16 bytes of SHA-256 over the source and the salt.
// Fails, saying why, when the OpenSSL library cannot be opened.
Result<std::string> hash_machine_id(std::string_view source);

// The source text: "linux:<guid>" or "fallback:<host>-<profile path>".
std::string machine_id_source(const MachineIdSources& sources);

// Computes the identity and brings ~/.zorvinta/machine-id in line with it (mode 0600). Fails only
// when the identity cannot be computed; a file that cannot be written is left as it is.
Result<std::string> load_machine_id();
Result<std::string> load_machine_id(const MachineIdSources& sources);

}  // namespace zv::config
