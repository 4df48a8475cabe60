// Converts the shell settings' texts into the policy. Unknown texts fail closed: a typo must never
// hand the model an unrestricted shell.
#include "config/exec_settings.hpp"

#include "config/text.hpp"
#include "runtime/log.hpp"

namespace zv::config {
namespace {

std::string normalise(std::string_view text) {
    return detail::ascii_lower(detail::trim_unicode(text));
}

}  // namespace

ExecSecurity parse_exec_security(std::string_view text) {
    std::string t = normalise(text);
    if (t == "deny") return ExecSecurity::Deny;
    if (t == "allowlist" || t == "whitelist") return ExecSecurity::Allowlist;
    if (t == "relaxed" || t == "full") return ExecSecurity::Full;
    log::get("zorvinta_config")
        .warn("Unknown tools.exec security value {}: denying every shell command",
              detail::debug_quoted(text));
    return ExecSecurity::Deny;
}

bool parse_exec_ask(std::string_view text) {
    std::string t = normalise(text);
    if (t == "always" || t == "on-every-command") return true;
    if (t == "on-denied") return false;
    log::get("zorvinta_config")
        .warn("Unknown tools.exec ask value {}: confirming every shell command",
              detail::debug_quoted(text));
    return true;
}

}  // namespace zv::config
