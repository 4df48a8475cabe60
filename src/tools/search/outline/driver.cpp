// Outlines are a pure function of a file's text and language, so recent results are kept in a
// small table keyed by a hash of the text: an unchanged file is outlined again without a parse.
// A second table remembers, per path, what the file's status looked like when it was outlined, so
// an unchanged file is not even read again unless it is small enough to hash cheaply.
#include "tools/search/outline/driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <random>

#include "platform/regular_file.hpp"
#include "runtime/log.hpp"
#include "runtime/siphash.hpp"
#include "tools/search/outline/cache.hpp"
#include "tools/search/outline/indent_fallback.hpp"
#include "tools/search/outline/treesitter.hpp"
#include "tools/search/source_language.hpp"
#include "tools/sys_io.hpp"

namespace zv::tools::file_structure {
namespace fs = std::filesystem;

namespace {

struct MemoEntry {
    SourceLanguage language;
    std::size_t size;
    std::uint64_t hash;
    std::vector<Section> sections;
};

constexpr std::size_t MEMO_CAPACITY = 64;

// Files up to this size are hashed even when their status is unchanged; larger ones are trusted
// on their status alone.
constexpr off_t kHashedSize = 64 * 1024;

// A file changed within this long before it was read may change again within the same tick of
// the file system's clock, keeping its status: such a status is not trusted next time.
constexpr std::int64_t kRacyNs = 2'000'000'000;

struct FileStatus {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStatus&) const = default;
};

std::int64_t ns_of(const timespec& t) {
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileStatus status_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

struct PathEntry {
    std::string path;
    SourceLanguage language;
    FileStatus status;
    bool trusted = false;  // the status alone vouches for the text
    std::uint64_t hash = 0;
    FileStructure outline;
    std::string cwd, cache_file;  // where the copy went, while the folder was `cwd`
};

std::mutex memo_mu;          // guards memo and paths
std::list<MemoEntry> memo;   // most recently used first
std::list<PathEntry> paths;  // most recently used first

bool settled(const FileStatus& s) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return ns_of(now) - std::max(s.mtime_ns, s.ctime_ns) > kRacyNs;
}

std::string current_dir() {
    std::error_code ec;
    auto p = fs::current_path(ec);
    return ec ? std::string() : p.string();
}

std::optional<PathEntry> path_find(std::string_view path, SourceLanguage lang) {
    std::lock_guard lock(memo_mu);
    for (auto it = paths.begin(); it != paths.end(); ++it) {
        if (it->language == lang && it->path == path) {
            paths.splice(paths.begin(), paths, it);
            return paths.front();
        }
    }
    return std::nullopt;
}

void path_store(PathEntry e) {
    std::lock_guard lock(memo_mu);
    for (auto it = paths.begin(); it != paths.end(); ++it) {
        if (it->language == e.language && it->path == e.path) {
            paths.erase(it);
            break;
        }
    }
    paths.push_front(std::move(e));
    if (paths.size() > MEMO_CAPACITY) paths.pop_back();
}

// A per-process key, so no file can be crafted to collide with another's outline.
const std::pair<std::uint64_t, std::uint64_t>& memo_key() {
    static const std::pair<std::uint64_t, std::uint64_t> key = [] {
        std::random_device rd;
        auto word = [&] { return (std::uint64_t(rd()) << 32) | rd(); };
        return std::pair{word(), word()};
    }();
    return key;
}

std::optional<std::vector<Section>> memo_find(SourceLanguage lang, std::size_t size,
                                              std::uint64_t hash) {
    std::lock_guard lock(memo_mu);
    for (auto it = memo.begin(); it != memo.end(); ++it) {
        if (it->language == lang && it->size == size && it->hash == hash) {
            memo.splice(memo.begin(), memo, it);
            return memo.front().sections;
        }
    }
    return std::nullopt;
}

void memo_store(SourceLanguage lang, std::size_t size, std::uint64_t hash,
                std::vector<Section> sections) {
    std::lock_guard lock(memo_mu);
    memo.push_front({lang, size, hash, std::move(sections)});
    if (memo.size() > MEMO_CAPACITY) memo.pop_back();
}

}  // namespace

void forget_outlines() {
    std::lock_guard lock(memo_mu);
    memo.clear();
    paths.clear();
}

Result<std::string, std::string> read_whole_file(const fs::path& path, bool require_utf8,
                                                 std::size_t limit, const CancelFlag* cancel,
                                                 const platform::ReadOptions& options) {
    auto read = platform::read_regular_file(path, limit, cancel, options);
    if (!read) return err(read.error().reason);
    if (require_utf8 && !is_valid_utf8(*read))
        return err(std::string("stream did not contain valid UTF-8"));
    return std::move(read).value();
}

Result<FileStructure, ToolError> extract_file_structure(std::string_view path,
                                                        const CancelFlag* cancel) {
    auto language = language_for_path(path);
    if (!language) return FileStructure{};
    const auto& [k0, k1] = memo_key();

    // The status is taken before the text is read: a change made in between shows as a changed
    // status next time.
    struct stat st {};
    std::optional<FileStatus> status;
    if (::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) status = status_of(st);

    std::optional<std::string> text;
    std::uint64_t hash = 0;
    if (auto known = status ? path_find(path, *language) : std::nullopt;
        known && known->status == *status) {
        bool same = known->trusted && status->size > kHashedSize;
        if (!same) {
            auto read = read_whole_file(fs::path(path), true, OUTLINED_FILE_LIMIT, cancel);
            if (read) {
                hash = siphash(*read, k0, k1, 1, 3);
                same = hash == known->hash && read->size() == std::size_t(status->size);
                text = std::move(*read);
            }
        }
        if (same && !known->trusted && settled(*status)) {
            known->trusted = true;
            path_store(*known);
        }
        if (same) {
            // The copy in the cache folder is already this outline, unless it went missing or
            // the program moved to another folder since.
            struct stat cst {};
            if (known->cache_file.empty() || known->cwd != current_dir() ||
                ::stat(known->cache_file.c_str(), &cst) != 0) {
                (void)write_structure_cache(path, known->outline.sections,
                                            known->outline.total_lines);
            }
            return known->outline;
        }
    }

    if (!text) {
        auto read = read_whole_file(fs::path(path), true, OUTLINED_FILE_LIMIT, cancel);
        if (!read)
            return err(ToolError::execution("failed to read file '" + std::string(path) +
                                            "': " + read.error()));
        text = std::move(*read);
        hash = siphash(*text, k0, k1, 1, 3);
    }
    FileStructure out;
    out.total_lines = count_lines(*text);
    if (auto hit = memo_find(*language, text->size(), hash)) {
        out.sections = std::move(*hit);
    } else {
        auto sections = extract_with_treesitter(*text, language, cancel);
        if (cancel && cancel->is_cancelled()) return err(ToolError::execution("cancelled"));
        if (sections) {
            out.sections = std::move(*sections);
        } else {
            zv::log::get("zorvinta_tools::file_structure")
                .debug("tree-sitter detection failed, falling back to heuristic: {}",
                       sections.error());
            out.sections = extract_fallback_sections(*text);
        }
        memo_store(*language, text->size(), hash, out.sections);
    }

    auto dir = structure_cache_dir();
    bool written = write_structure_cache(path, out.sections, out.total_lines).ok();
    if (status && std::size_t(status->size) == text->size()) {
        PathEntry e{std::string(path), *language, *status, settled(*status), hash, out, {}, {}};
        if (written) {
            e.cwd = current_dir();
            e.cache_file = (dir / (structure_cache_key(path) + ".json")).string();
        }
        path_store(std::move(e));
    }
    return out;
}

Result<FileStructure, ToolError> structure_of_text(std::string_view path, std::string_view text,
                                                   const CancelFlag* cancel) {
    auto language = language_for_path(path);
    if (!language) return FileStructure{};
    const auto& [k0, k1] = memo_key();
    const std::uint64_t hash = siphash(text, k0, k1, 1, 3);
    FileStructure out;
    out.total_lines = count_lines(text);
    if (auto hit = memo_find(*language, text.size(), hash)) {
        out.sections = std::move(*hit);
    } else {
        auto sections = extract_with_treesitter(text, language, cancel);
        if (cancel && cancel->is_cancelled()) return err(ToolError::execution("cancelled"));
        out.sections = sections ? std::move(*sections) : extract_fallback_sections(text);
        memo_store(*language, text.size(), hash, out.sections);
    }
    // The copy in the cache folder, as an outline read from the file leaves one.
    (void)write_structure_cache(path, out.sections, out.total_lines);
    return out;
}

}  // namespace zv::tools::file_structure
