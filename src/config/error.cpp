// Texts of the configuration read errors.
#include "config/error.hpp"

#include <fmt/format.h>

#include "config/text.hpp"

namespace zv::config {

// An Io error carries no brief, so reason() falls back to the message.
ConfigError ConfigError::io(std::error_code code, std::string message) {
    return ConfigError{Kind::Io, std::move(message), code, {}};
}

// Built through io() with the standard missing-file code, which is what is_not_found() looks for.
ConfigError ConfigError::not_found(std::string message) {
    return io(std::make_error_code(std::errc::no_such_file_or_directory), std::move(message));
}

ConfigError ConfigError::parse(std::string message, std::string brief) {
    return ConfigError{Kind::Parse, std::move(message), {}, std::move(brief)};
}

std::string ConfigError::reason() const {
    return brief.empty() ? message : brief;
}

bool ConfigError::is_not_found() const {
    // Comparing with std::errc tests for an equivalent condition, so an ENOENT in the system
    // category, as a file read reports it, matches as well as the generic code from not_found().
    return kind == Kind::Io && code == std::errc::no_such_file_or_directory;
}

std::string ConfigError::display() const {
    return kind == Kind::Io ? "Failed to read config file: " + message
                            : "Failed to parse config file: " + message;
}

std::string ConfigError::debug() const {
    // The doubled braces are fmt's escape for literal ones.
    if (kind == Kind::Io)
        return fmt::format("Io(Custom {{ kind: {}, error: {} }})",
                           is_not_found() ? "NotFound" : "Other", detail::debug_quoted(message));
    return fmt::format("Parse({})", detail::debug_quoted(message));
}

}  // namespace zv::config
