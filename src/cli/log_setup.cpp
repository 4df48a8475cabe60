// Log outputs: formatting, the stderr filter, the daily file with its writer thread, installation.
#include "cli/log_setup.hpp"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/own_files.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/log_forward.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/thread_name.hpp"

namespace zv::cli {
namespace {

using Clock = std::chrono::system_clock;

// Formats log messages and delivers them to stderr, to a daily file and, on request, to a
// forwarding channel. install_log_outputs opens the file, parses the filter and installs the
// sinks; from then on the stderr sink filters and writes during the log call, while the file sink
// queues finished lines for the single FileWriter thread. The returned LogGuard must live as long
// as file logging is wanted, since its destructor stops that thread and waits for it. The filter
// directives decide what stderr shows, while the file sink has its own fixed level.
std::optional<spdlog::level::level_enum> level_from(std::string_view word) {
    std::string w;
    for (char c : word) w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (w == "trace") return spdlog::level::trace;
    if (w == "debug") return spdlog::level::debug;
    if (w == "info") return spdlog::level::info;
    if (w == "warn" || w == "warning") return spdlog::level::warn;
    if (w == "error") return spdlog::level::err;
    if (w == "off") return spdlog::level::off;
    return std::nullopt;
}

// Returns a view into the caller's text, so that text must outlive the result. The casts are
// needed because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Names are five characters wide, INFO and WARN padded on the left, so that the text after them
// lines up. Critical has no case and shows as ERROR.
const char* level_text(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return " INFO";
        case spdlog::level::warn:
            return " WARN";
        default:
            return "ERROR";
    }
}

const char* level_colour(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace:
            return "\x1b[35m";
        case spdlog::level::debug:
            return "\x1b[34m";
        case spdlog::level::info:
            return "\x1b[32m";
        case spdlog::level::warn:
            return "\x1b[33m";
        default:
            return "\x1b[31m";
    }
}

// gmtime_r fills a local struct, so logging threads and the writer thread can convert times at
// once without sharing a static buffer.
std::tm utc(Clock::time_point t) {
    std::time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return tm;
}

}  // namespace

// The longest matching prefix decides, whatever the order of the entries: with agent=debug and
// agent::x=off, target agent::x::y is silenced while agent::z passes from debug up. The match is
// on plain characters, so agent also covers agents. The separate test for off is needed because a
// message carrying level off would otherwise satisfy the comparison.
bool LogFilter::admits(std::string_view target, spdlog::level::level_enum level) const {
    auto threshold = fallback;
    std::size_t best = 0;
    for (const auto& [prefix, lvl] : targets) {
        if (target.starts_with(prefix) && prefix.size() >= best) {
            best = prefix.size();
            threshold = lvl;
        }
    }
    return threshold != spdlog::level::off && level >= threshold;
}

// spdlog orders levels from trace up to off, so the smallest value is the most talkative one.
spdlog::level::level_enum LogFilter::most_verbose() const {
    auto v = fallback;
    for (const auto& [_, lvl] : targets) v = std::min(v, lvl);
    return v;
}

// Reads comma-separated directives, either a bare level or target=level; rejected ones add a note
// and parsing goes on. "warn,agent=debug,foo" gives fallback warn, agent at debug and one note for
// foo. When a bare level or a target is repeated, the last one wins.
LogFilter parse_log_filter(std::string_view directives, std::vector<std::string>& notes) {
    LogFilter f;
    bool any = false;
    std::optional<spdlog::level::level_enum> bare;
    while (!directives.empty()) {
        auto comma = directives.find(',');
        auto part = trim(directives.substr(0, comma));
        // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the
        // whole text again and the loop would not end.
        directives =
            comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto l = level_from(part)) {
                bare = *l;
                any = true;
            } else {
                notes.push_back("ignoring log directive '" + std::string(part) +
                                "': unknown level");
            }
            continue;
        }
        // The split is at the first '=', so "a=b=debug" has "b=debug" as its level and is noted
        // instead of stored.
        auto target = trim(part.substr(0, eq));
        auto l = level_from(trim(part.substr(eq + 1)));
        if (target.empty() || !l) {
            notes.push_back("ignoring log directive '" + std::string(part) + "'");
            continue;
        }
        f.targets[std::string(target)] = *l;
        any = true;
    }
    // With nothing valid the default filter applies. With targets only, other targets fall back to
    // err: "agent=debug" alone still lets errors from elsewhere through.
    if (!any) return LogFilter{};
    f.fallback = bare.value_or(spdlog::level::err);
    return f;
}

std::string format_log_line(Clock::time_point when, spdlog::level::level_enum level,
                            std::string_view target, std::string_view message, bool with_target,
                            bool colour) {
    std::tm tm = utc(when);
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() %
        1000000;
    // The remainder is negative for times before the epoch; -250000 becomes 750000, which keeps
    // the field at six digits without a sign.
    if (micros < 0) micros += 1000000;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(micros));
    std::string line;
    // An uncoloured line needs 37 bytes besides target and message, so 48 spares it a
    // reallocation.
    line.reserve(message.size() + target.size() + 48);
    const char* dim = colour ? "\x1b[2m" : "";
    const char* reset = colour ? "\x1b[0m" : "";
    line += dim;
    line += stamp;
    line += reset;
    line += ' ';
    if (colour) line += level_colour(level);
    line += level_text(level);
    line += reset;
    line += ' ';
    if (with_target) {
        line += dim;
        line += target;
        line += ':';
        line += reset;
        line += ' ';
    }
    line += message;
    line += '\n';
    return line;
}

// The name doubles as the rotation key: the writer compares it with the open file's name, so a new
// file begins at midnight UTC, not local midnight.
std::string log_file_name(Clock::time_point when) {
    std::tm tm = utc(when);
    char buf[64];
    std::snprintf(buf, sizeof buf, "zorvinta.log.%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return buf;
}

// Only a non-empty value turns colour off, and "0" counts as one; null and the empty string leave
// it on.
bool colour_enabled(const char* no_color) {
    return !no_color || !*no_color;
}

// The file output's writer: one thread owns the file; loggers only enqueue (lossy when full).
class FileWriter {
  public:
    // The stop request travels in the same queue as the lines, so lines queued ahead of it are
    // handled before the reply is sent.
    struct Item {
        std::string line;
        std::optional<ReplySender<bool>> stop;  // set on the final request
    };

    FileWriter(std::filesystem::path dir, const std::filesystem::path& anchor)
        : dir_(std::move(dir)), queue_(kQueueBound) {
        // The log folder is opened beneath the profile folder with no link followed, and the
        // day's files are opened in it: a link in its place is an error, never written through.
        auto rel = anchor.empty() ? std::filesystem::path(".") : dir_.lexically_relative(anchor);
        // Without an anchor the log folder itself is the starting point, and "." is the path
        // beneath it.
        auto opened = platform::open_dir_beneath(anchor.empty() ? dir_ : anchor, rel, true);
        if (!opened)
            throw std::runtime_error(
                "initializing rolling file appender failed: cannot create "
                "the log folder " +
                dir_.string() + ": " + opened.error());
        dir_fd_ = std::move(opened).value();
        if (!open_for(Clock::now())) {
            // Saved at once, because building the message below may change errno.
            int e = errno;
            throw std::runtime_error("initializing rolling file appender failed: cannot open " +
                                     (dir_ / log_file_name(Clock::now())).string() + ": " +
                                     std::error_code(e, std::system_category()).message());
        }
    }
    ~FileWriter() {
        stop();
        if (fd_ >= 0) ::close(fd_);  // never handed to a writer
    }

    void enqueue(std::string line) {
        start_writer();
        queue_.try_send(Item{std::move(line), std::nullopt});
    }

    // Can be called repeatedly: once the thread is joined, or if it never started, a call only
    // closes the queue. The waits before the join are bounded at 500 ms to hand over the request
    // and 2 s for the reply.
    void stop() {
        {
            std::lock_guard lk(start_mu_);
            stopped_ = true;  // no writer starts after this
        }
        // stopped_ was set under the mutex that also covers thread creation, so no start can
        // change thread_ from here on.
        if (!thread_.joinable()) {
            queue_.close();
            return;
        }
        auto [tx, rx] = reply_channel<bool>();
        // The writer is never let go: it still uses this object. When it is behind, it drops
        // what is left instead, so the join below comes soon.
        if (!queue_.send_for(Item{{}, std::move(tx)}, std::chrono::milliseconds(500))) {
            std::printf("Failed to send shutdown signal to logging worker. Error: Timeout\n");
            give_up_.store(true);
        } else if (!rx.recv_for(std::chrono::seconds(2))) {
            give_up_.store(true);
        }
        // Closing comes before the join: if the stop request did not fit in the queue, this is
        // what lets the writer's receive loop end.
        queue_.close();
        thread_.join();
    }

  private:
    // Counts queued lines, not bytes.
    static constexpr std::size_t kQueueBound = 128000;

    // The writer thread starts with the first line: a run that logs nothing (`--version`) never
    // starts it, nor waits for it at its end.
    void start_writer() {
        if (started_.load(std::memory_order_acquire)) return;
        std::lock_guard lk(start_mu_);
        // Checked again under the lock, since another logger may have started the thread between
        // the first test and here.
        if (started_.load(std::memory_order_relaxed) || stopped_) return;
        thread_ = std::jthread([this] {
            zv::runtime::name_this_thread("zv-log");
            run();
        });
        started_.store(true, std::memory_order_release);
    }

    bool open_for(Clock::time_point now) {
        std::string name = log_file_name(now);
        int fd = ::openat(dir_fd_.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        // The old descriptor and day name are kept on failure, so lines go on into the previous
        // file and the next line tries the new day again.
        if (fd < 0) return false;
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        day_name_ = name;
        return true;
    }

    void run() {
        while (auto item = queue_.recv()) {
            if (item->stop) {
                // Only what this run wrote needs to reach the disk: a run that wrote nothing
                // (`--version`) does not wait on the file system at its end.
                if (fd_ >= 0 && wrote_ && ::fsync(fd_) != 0 && errno != EINVAL)
                    std::fprintf(stderr, "Failed to flush. Error: %s\n", std::strerror(errno));
                item->stop->send(true);
                break;
            }
            auto now = Clock::now();
            if (log_file_name(now) != day_name_ && !open_for(now))
                std::fprintf(stderr, "Couldn't create writer for logs: %s\n", std::strerror(errno));
            if (give_up_.load()) continue;  // drained without writing: the program is ending
            const std::string& l = item->line;
            std::size_t done = 0;
            // write may take only part of the data: if 60 of 100 bytes go out, the next round
            // sends the remaining 40.
            while (done < l.size()) {
                ssize_t n = ::write(fd_, l.data() + done, l.size() - done);
                if (n <= 0) break;  // a failed write loses the line, nothing more
                done += static_cast<std::size_t>(n);
                wrote_ = true;
            }
        }
        if (fd_ >= 0) ::close(fd_);
        // Tells the destructor that the descriptor is already closed; it looks only after the
        // join.
        fd_ = -1;
    }

    std::filesystem::path dir_;
    platform::OwnedFd dir_fd_;
    Channel<Item> queue_;
    // Belongs to the constructor until the thread starts, then to the writer thread, and to the
    // destructor after the join, so it needs no lock.
    int fd_ = -1;
    std::string day_name_;
    std::atomic<bool> give_up_{false};
    bool wrote_ = false;   // the writer thread's own: anything written since the start
    std::mutex start_mu_;  // guards stopped_ and the start of thread_
    bool stopped_ = false;
    std::atomic<bool> started_{false};
    std::jthread thread_;
};

namespace {

class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    FileSink(std::shared_ptr<FileWriter> w, bool colour) : writer_(std::move(w)), colour_(colour) {
        // Messages below info stay out of the file even when a directive such as agent=debug opens
        // the loggers further.
        set_level(spdlog::level::info);
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& m) override {
        writer_->enqueue(format_log_line(m.time, m.level,
                                         {m.logger_name.data(), m.logger_name.size()},
                                         {m.payload.data(), m.payload.size()}, true, colour_));
    }
    // Nothing is buffered here; the sync to disk happens when the writer handles its stop request.
    void flush_() override {}

  private:
    std::shared_ptr<FileWriter> writer_;
    bool colour_;
};

class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    StderrSink(LogFilter f, bool colour) : filter_(std::move(f)), colour_(colour) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& m) override {
        // Messages arriving while stderr is held are dropped by this sink, not kept for later.
        if (log::stderr_held()) return;
        if (!filter_.admits({m.logger_name.data(), m.logger_name.size()}, m.level)) return;
        auto line = format_log_line(m.time, m.level, {}, {m.payload.data(), m.payload.size()},
                                    false, colour_);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    void flush_() override { std::fflush(stderr); }

  private:
    LogFilter filter_;
    bool colour_;
};

}  // namespace

namespace {
std::mutex g_writer_mu;  // guards g_writer
// Weak, so that this global does not prolong the writer's life past its guard and the file sink.
std::weak_ptr<FileWriter> g_writer;
}  // namespace

// Ends the file output for good: the writer thread is joined and cannot start again, so later
// lines do not reach the file. The lock is released before stop, which may wait for seconds.
void flush_log_outputs() {
    std::shared_ptr<FileWriter> w;
    {
        std::lock_guard lk(g_writer_mu);
        w = g_writer.lock();
    }
    if (w) w->stop();
}

LogGuard::LogGuard(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {
    std::lock_guard lk(g_writer_mu);
    g_writer = writer_;
}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&&) noexcept = default;
LogGuard::~LogGuard() {
    // A moved-from guard holds no writer, hence the test; only the guard that ends up owning it
    // stops the thread.
    if (writer_) writer_->stop();
}

LogGuard install_log_outputs(const LogSetupOptions& options) {
    // Opened first, because the constructor throws on failure and the sinks in place are then left
    // untouched.
    auto writer = std::make_shared<FileWriter>(options.log_dir, options.log_anchor);
    std::vector<std::string> notes;
    LogFilter filter = parse_log_filter(options.filter_directives, notes);
    for (const auto& n : notes) std::fprintf(stderr, "%s\n", n.c_str());

    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<StderrSink>(filter, options.colour));
    // The file is read with pagers and search tools: never colour it.
    sinks.push_back(std::make_shared<FileSink>(writer, false));
    if (options.forward)
        sinks.push_back(std::make_shared<log::LogForwardSink>(log::log_forward_channel()));
    log::set_sinks(std::move(sinks));
    // Loggers must let through what the most verbose output wants.
    auto lowest = std::min(filter.most_verbose(), spdlog::level::info);
    log::set_level(lowest);
    return LogGuard(std::move(writer));
}

}  // namespace zv::cli
