// Failures of reading a configuration file: `Io` (the file could not be read) or `Parse` (its
// text is not a valid configuration).
#pragma once

#include <string>
#include <system_error>

namespace zv::config {

struct ConfigError {
    enum class Kind { Io, Parse };

    Kind kind = Kind::Io;
    // The cause's text: the system's reason for Io, the TOML reader's message for Parse.
    std::string message;
    // For Io: the system's error; std::errc::no_such_file_or_directory when nothing is there.
    std::error_code code;
    // For Parse: the reason on one line, as people read it ("line 3: max_tokens: expected a
    // number, found "lots""); empty when there is none.
    std::string brief;

    static ConfigError io(std::error_code code, std::string message);
    static ConfigError not_found(std::string message);
    static ConfigError parse(std::string message, std::string brief = {});

    // The brief reason when there is one, else the message.
    std::string reason() const;

    bool is_not_found() const;
    // "Failed to read config file: ..." or "Failed to parse config file: ...".
    std::string display() const;
    // Io(...) / Parse(...)
    std::string debug() const;
};

}  // namespace zv::config
