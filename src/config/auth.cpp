// Saving the sign-in tokens: every earlier definition of `auth` (a section, an inline table,
// dotted keys) is removed and one [auth] section is appended at the end of the file. The result
// is read back before it replaces the file, so a save can never leave a file that fails to load.
#include "config/auth.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/locations.hpp"
#include "config/secure_file.hpp"
#include "config/text.hpp"
#include "config/toml_edit.hpp"
#include "config/toml_read.hpp"

namespace zv::config {
namespace {

namespace fs = std::filesystem;
using detail::Statement;

ConfigError io_error(std::error_code ec) {
    return ConfigError::io(ec, ec.message());
}

std::vector<std::string> section_lines(const AuthConfig& a) {
    std::vector<std::string> lines{"[auth]",
                                   "access_token = " + detail::toml_basic_string(a.access_token)};
    if (!a.refresh_token.empty())
        lines.push_back("refresh_token = " + detail::toml_basic_string(a.refresh_token));
    if (a.token_expires_at > 0)
        lines.push_back(fmt::format("token_expires_at = {}", a.token_expires_at));
    if (a.cached_at > 0) lines.push_back(fmt::format("cached_at = {}", a.cached_at));
    return lines;
}

// The text without any statement that defines `auth` at the root: the [auth] section with
// everything up to the next header, and root keys `auth = ...` or `auth.x = ...`.
std::string without_auth(std::string_view text, const std::vector<Statement>& st) {
    std::string out;
    bool in_auth = false, in_root = true;
    for (const Statement& s : st) {
        if (s.is_header()) {
            in_root = false;
            in_auth =
                s.kind == Statement::Kind::Table && s.path == std::vector<std::string>{"auth"};
        }
        bool drop = in_auth || (in_root && s.kind == Statement::Kind::KeyValue && !s.path.empty() &&
                                s.path[0] == "auth");
        if (!drop) out += text.substr(s.begin, s.end - s.begin);
    }
    return out;
}

// Lines as the file has them: a line ends at "\n" (with a "\r" before it); a last piece without a
// line end counts only when it is not empty.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = nl + 1;
    }
    return lines;
}

}  // namespace

Status<ConfigError> save_auth_config_to(const fs::path& link, const AuthConfig& auth) {
    const fs::path path = detail::rewrite_target(link);
    auto lock = detail::FolderLock::acquire(path.parent_path());
    if (!lock)
        return err(ConfigError::io(lock.error(),
                                   detail::lock_error_text(path.parent_path(), lock.error())));
    auto current = detail::read_if_exists(path);
    if (!current) return err(io_error(current.error()));
    std::string text = current->value_or("");
    if (!detail::is_valid_utf8(text))
        return err(ConfigError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                   "stream did not contain valid UTF-8"));
    // Only statements that define `auth` are dropped, so a file that fails to load because of
    // them (two [auth] sections) is repaired; one whose layout cannot be followed is left alone.
    auto before = detail::parse_toml(text);
    auto st = detail::scan_statements(text);
    if (!st) {
        if (!before) return err(before.error());
        return err(ConfigError::parse("the file's layout could not be followed"));
    }

    std::vector<std::string> lines = split_lines(without_auth(text, *st));
    lines.emplace_back();
    for (auto& l : section_lines(auth)) lines.push_back(std::move(l));
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];

    auto after = detail::parse_toml(out);
    bool same_rest = after.ok() && !before.ok();
    if (after && before) {
        toml::table a = *after, b = *before;
        a.erase("auth");
        b.erase("auth");
        same_rest = a == b;
    }
    if (same_rest) {
        auto section = after->get_as<toml::table>("auth");
        auto token = section ? section->get_as<std::string>("access_token") : nullptr;
        same_rest = token && token->get() == auth.access_token;
    }
    if (!same_rest)
        return err(ConfigError::parse("the [auth] section could not be replaced safely"));
    auto written = detail::write_private_file(path, out);
    if (!written) return err(io_error(written.error()));
    return ok();
}

Status<ConfigError> save_auth_config(const AuthConfig& auth, const EnvLookup& env) {
    auto path = config_file_path(env);
    if (!path) {
        if (test_isolation(env)) return err(path.error());
        // A first sign-in on a machine without a user file creates it.
        path = default_config_path();
        if (!path) return err(path.error());
    }
    return save_auth_config_to(*path, auth);
}

}  // namespace zv::config
