// The program's three log outputs: standard error (level filter from SPDLOG_LEVEL, errors only by
// default), the daily file zorvinta.log.YYYY-MM-DD written by its own thread, and the forwarding
// output to the interface's error log.
#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::cli {

// Level directives: a bare level, or "target=level"; the longest matching target prefix wins.
struct LogFilter {
    spdlog::level::level_enum fallback = spdlog::level::err;
    std::map<std::string, spdlog::level::level_enum> targets;

    bool admits(std::string_view target, spdlog::level::level_enum level) const;
    spdlog::level::level_enum most_verbose() const;
};

// Reads the directives; each unreadable one is skipped with a note appended to `notes`.
LogFilter parse_log_filter(std::string_view directives, std::vector<std::string>& notes);

// "2026-12-12T01:20:10.123456Z  INFO target: message\n", with the target only when given and
// ANSI colour when asked.
std::string format_log_line(std::chrono::system_clock::time_point when,
                            spdlog::level::level_enum level, std::string_view target,
                            std::string_view message, bool with_target, bool colour);

// The day's file name, "zorvinta.log.YYYY-MM-DD" (UTC).
std::string log_file_name(std::chrono::system_clock::time_point when);

// Colour is on unless NO_COLOR holds a non-empty text.
bool colour_enabled(const char* no_color);

class FileWriter;

// Keeps the file writer alive; releasing it flushes every queued line and ends the thread.
class LogGuard {
  public:
    explicit LogGuard(std::shared_ptr<FileWriter> writer);
    LogGuard(LogGuard&&) noexcept;
    LogGuard& operator=(LogGuard&&) noexcept;
    ~LogGuard();

  private:
    std::shared_ptr<FileWriter> writer_;
};

struct LogSetupOptions {
    std::filesystem::path log_dir;
    std::string filter_directives;  // the SPDLOG_LEVEL value ("" when unset)
    bool colour = true;
    bool forward = true;  // install the forwarding output
    // When set, the folder log_dir is beneath: no link is followed from here to the log files.
    std::filesystem::path log_anchor;
};

// Writes out what the file output holds; for the panic path, which ends the process at once.
void flush_log_outputs();

// Builds and installs the outputs. Throws std::runtime_error("initializing rolling file appender
// failed: ...") when the folder or the day's file cannot be opened.
LogGuard install_log_outputs(const LogSetupOptions& options);

}  // namespace zv::cli
