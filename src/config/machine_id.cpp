// The machine identity for the tunnel. It is computed anew on every call; the file only mirrors
// it.
#include "config/machine_id.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "config/locations.hpp"
#include "config/secure_file.hpp"
#include "config/text.hpp"
#include "platform/machine_id.hpp"
#include "platform/openssl_library.hpp"

namespace zv::config {
namespace {

namespace fs = std::filesystem;

// Appended after the source text before hashing, so changing it changes the identity of every
// machine.
constexpr std::string_view kSalt = "vintaro";

}  // namespace

// Passing config_home as the profile source means a provider set through set_home_provider also
// decides where the identity file goes and what the fallback text contains.
MachineIdSources system_machine_id_sources() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // If the working folder can't be read, "." stands in, so a usable relative path remains.
    return {platform::machine_guid, platform::host_name, config_home, ec ? fs::path(".") : cwd};
}

Result<std::string> hash_machine_id(std::string_view source) {
    std::string problem;
    // The library must be open before SHA256 is called below.
    if (!platform::open_openssl_library(problem))
        return err("cannot compute the machine identity: " + problem);
    std::string salted = std::string(source) + std::string(kSalt);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (!SHA256(reinterpret_cast<const unsigned char*>(salted.data()), salted.size(), digest))
        return err("cannot compute the machine identity: SHA-256 failed");
    std::string out = "zv-";
    // Half of the 32-byte digest is kept: 16 bytes at two digits each give 32 digits after "zv-".
    for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::string machine_id_source(const MachineIdSources& s) {
    // A GUID that is blank after trimming counts as absent; "abc\n" yields "linux:abc".
    if (auto guid = s.machine_guid ? s.machine_guid() : std::nullopt;
        guid && !detail::trim_unicode(*guid).empty())
        return "linux:" + std::string(detail::trim_unicode(*guid));
    // With neither a host nor a profile folder the result is "fallback:unknown-".
    auto host = s.host_name ? s.host_name() : std::nullopt;
    std::string host_text = host ? std::string(detail::trim_unicode(*host)) : "unknown";
    auto profile = s.profile_dir ? s.profile_dir() : std::nullopt;
    return "fallback:" + host_text + "-" + (profile ? profile->string() : "");
}

Result<std::string> load_machine_id(const MachineIdSources& s) {
    auto profile = s.profile_dir ? s.profile_dir() : std::nullopt;
    fs::path file = (profile ? *profile : s.current_dir) / ".zorvinta" / "machine-id";
    // The identity is computed before the file is touched, so a failed lock or write below still
    // returns it.
    auto hashed = hash_machine_id(machine_id_source(s));
    if (!hashed) return hashed;
    std::string id = std::move(*hashed);

    auto lock = detail::FolderLock::acquire(file.parent_path());
    if (!lock) return id;
    // A matching file, surrounding whitespace aside, is not rewritten.
    if (auto current = detail::read_if_exists(file);
        current && *current && detail::trim_unicode(**current) == id)
        return id;
    (void)detail::write_private_file(file, id);
    return id;
}

Result<std::string> load_machine_id() {
    return load_machine_id(system_machine_id_sources());
}

}  // namespace zv::config
