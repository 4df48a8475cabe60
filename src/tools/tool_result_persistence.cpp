// Result files live in a private per-user folder, opened with no link followed, and are created
// under new random names, so no other user can guess, pre-create or redirect them; files older
// than a day are removed once per process.
#include "tools/tool_result_persistence.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>

#include "platform/fd_io.hpp"
#include "platform/own_files.hpp"
#include "tools/sys_io.hpp"

namespace zv::tools {
namespace fs = std::filesystem;

namespace {

std::atomic<unsigned long long> result_file_counter{0};

// Opens the folder beneath the temporary folder, no link followed, made when missing; an existing
// one is accepted only when it is a folder owned by us, and loses any access for others.
Result<platform::OwnedFd, std::string> open_private_dir(const fs::path& dir) {
    auto opened = platform::open_dir_beneath(dir.parent_path(), dir.filename(), true);
    if (!opened) return err(opened.error());
    struct stat st {};
    if (::fstat(opened.value().get(), &st) != 0) return err(sys_error(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return err("result folder '" + dir.string() + "' is not a private folder of this user");
    if ((st.st_mode & 077) != 0 && ::fchmod(opened.value().get(), 0700) != 0)
        return err(sys_error(errno));
    return opened;
}

bool ensure_private_dir(const fs::path& dir, std::string& why) {
    auto opened = open_private_dir(dir);
    if (!opened) why = opened.error();
    return opened.ok();
}

void remove_stale_results(const fs::path& dir) {
    std::error_code ec;
    auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!name.starts_with("zvt-result-")) continue;
        std::error_code tec;
        auto t = fs::last_write_time(it->path(), tec);
        if (!tec && now - t > std::chrono::hours(24)) fs::remove(it->path(), tec);
    }
}

// A new result file, open for writing; -1 and the reason when it cannot be made. Its name has a
// random part and is created only when new, inside the folder opened above.
int create_result_file(std::string& name, std::string& why) {
    auto dir = result_dir();
    auto opened = open_private_dir(dir);
    if (!opened) {
        why = opened.error();
        return -1;
    }
    static std::once_flag cleaned;
    std::call_once(cleaned, [&] { remove_stale_results(dir); });
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto file = fmt::format("zvt-result-{}_{}_{:016x}.txt", ::getpid(),
                                result_file_counter.fetch_add(1), rng());
        int fd = ::openat(opened.value().get(), file.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            name = (dir / file).string();
            return fd;
        }
        if (errno != EEXIST) break;
    }
    why = sys_error(errno);
    return -1;
}

std::string write_result_file(std::string_view output, std::string& why) {
    std::string name;
    int fd = create_result_file(name, why);
    if (fd < 0) return {};
    if (int e = platform::write_all(fd, output)) {
        why = sys_error(e);
        ::close(fd);
        ::unlink(name.c_str());
        return {};
    }
    if (::close(fd) != 0) {
        why = sys_error(errno);
        return {};
    }
    return name;
}

}  // namespace

fs::path result_dir() {
    std::error_code ec;
    auto base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    return base / ("zorvinta-results-" + std::to_string(::getuid()));
}

bool ensure_result_dir(std::string& why) {
    return ensure_private_dir(result_dir(), why);
}

std::string_view utf8_head(std::string_view text, std::size_t n) {
    size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return text.substr(0, i);
}

std::string persist_large_output(std::string_view output, std::string_view tool_name) {
    if (output.size() <= RESULT_PERSIST_LIMIT) return std::string(output);
    std::string why;
    auto file = write_result_file(output, why);
    return large_output_notice(output, tool_name, file, why);
}

std::string large_output_notice(std::string_view output, std::string_view tool_name,
                                const std::string& file, const std::string& why) {
    std::string out(utf8_head(output, RESULT_PERSIST_LIMIT));
    out += "\n\n[... ";
    out += tool_name;
    out += " output truncated at " + std::to_string(RESULT_PERSIST_LIMIT) + " characters";
    if (!file.empty())
        out += ". Full result saved to: " + file + "]";
    else
        out += " (failed to persist to temp file: " + why + ")]";
    return out;
}

ResultFileWriter::~ResultFileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void ResultFileWriter::write(std::string_view piece) {
    if (failed_) return;
    if (dropped_ > 0 || written_ + piece.size() > limit_) {
        // Past the limit: keep whole lines up to it, count the rest.
        std::size_t room = dropped_ > 0 ? 0 : limit_ - written_;
        std::string_view kept = piece.substr(0, room);
        if (auto nl = kept.rfind('\n'); nl != std::string_view::npos)
            kept = kept.substr(0, nl + 1);
        else
            kept = {};
        dropped_ += piece.size() - kept.size();
        piece = kept;
        // Once cutting, the limit is reached: nothing after this piece is written.
        written_ = limit_;
        if (piece.empty() && fd_ >= 0) return;
    } else {
        written_ += piece.size();
    }
    if (fd_ < 0) {
        fd_ = create_result_file(name_, why_);
        if (fd_ < 0) {
            failed_ = true;
            name_.clear();
            return;
        }
    }
    if (int e = platform::write_all(fd_, piece)) fail(e);
}

std::string ResultFileWriter::finish() {
    if (fd_ >= 0 && !failed_ && dropped_ > 0) {
        auto size = limit_ >= (std::size_t(1) << 20) ? std::to_string(limit_ >> 20) + " MiB"
                                                     : std::to_string(limit_) + " bytes";
        auto note =
            "[... cut at " + size + ": " + std::to_string(dropped_) + " more bytes not kept]\n";
        if (int e = platform::write_all(fd_, note)) fail(e);
    }
    if (fd_ >= 0) {
        if (::close(fd_) != 0 && !failed_) {
            fd_ = -1;
            fail(errno);
        }
        fd_ = -1;
    }
    return failed_ ? std::string() : name_;
}

void ResultFileWriter::fail(int e) {
    failed_ = true;
    why_ = sys_error(e);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!name_.empty()) ::unlink(name_.c_str());
    name_.clear();
}

}  // namespace zv::tools
