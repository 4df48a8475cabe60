// Machine GUID and host name on POSIX.
#include "platform/machine_id.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace zv::platform {
namespace {

// Checks the byte pattern only: the top bits of a lead byte give the sequence length, and each
// byte after it must look like 10xxxxxx. For C3 A9, C3 >> 5 is 6, so the length is 2 and A9
// passes.
bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
        // A length of 0 means a byte that cannot start a sequence. The size test must come before
        // the loop below, which reads up to s[i + len - 1].
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

std::string trim(const std::string& s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t b = 0, e = s.size();
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

std::optional<std::string> machine_guid_from(std::initializer_list<std::filesystem::path> files) {
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        if (!in) continue;
        std::string id = trim(std::string(std::istreambuf_iterator<char>(in), {}));
        // Blank or malformed content counts like an unreadable file, so the next path gets its
        // turn.
        if (!id.empty() && valid_utf8(id)) return id;
    }
    return std::nullopt;
}

std::optional<std::string> machine_guid() {
    return machine_guid_from({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

std::optional<std::string> host_name() {
    char buf[256] = {};
    // The last byte is kept out of the call and stays zero, so the name is terminated even if it
    // was cut short.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string name(buf);
    if (!valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace zv::platform
