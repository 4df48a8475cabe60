// Outlines are a pure function of a file's text and language, so recent results are kept in a
// small table keyed by a hash of the text: an unchanged file is outlined again without a parse.
#include "tools/file_structure/driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <random>

#include "platform/fd_io.hpp"
#include "runtime/log.hpp"
#include "tools/file_structure/cache.hpp"
#include "tools/file_structure/indent_fallback.hpp"
#include "tools/file_structure/treesitter.hpp"
#include "tools/source_language.hpp"
#include "tools/sys_io.hpp"

namespace zv::tools::file_structure {
namespace fs = std::filesystem;

namespace {

// Produces a source file's sections and line count. extract_file_structure picks the language from
// the path, reads the text and asks the memo; on a miss it parses with tree-sitter, or with the
// indent heuristic when that fails. Hit or miss, it then writes the structure cache. Threads share
// the memo under memo_mu, which is not held during a parse, so two threads may parse the same text
// at once.
struct MemoEntry {
    SourceLanguage language;
    std::size_t size;
    std::uint64_t hash;
    std::vector<Section> sections;
};

constexpr std::size_t MEMO_CAPACITY = 64;

std::mutex memo_mu;         // guards memo
std::list<MemoEntry> memo;  // most recently used first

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
            // Relinks the hit as the newest entry without copying it, so front() on the next line
            // is that entry. The sections are then copied under the lock, since another thread may
            // evict the entry later.
            memo.splice(memo.begin(), memo, it);
            return memo.front().sections;
        }
    }
    return std::nullopt;
}

// Does not look for an existing entry: two threads that missed on the same text both insert, which
// costs a slot but gives the same outline. A 65th entry pushes out the least recently used.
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
}

Result<std::string, std::string> read_whole_file(const fs::path& path, bool require_utf8) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(sys_error(errno));
    std::string out;
    struct stat st {};
    // The size is only a hint for reserving memory; when fstat fails or reports 0, the read goes
    // on without it.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    if (int e = platform::read_all(fd, out)) {
        ::close(fd);
        return err(sys_error(e));
    }
    ::close(fd);
    if (require_utf8 && !is_valid_utf8(out))
        return err(std::string("stream did not contain valid UTF-8"));
    return out;
}

Result<FileStructure, ToolError> extract_file_structure(std::string_view path) {
    auto language = language_for_path(path);
    // An unknown language is a success with an empty structure: the file is not opened and no
    // cache is written.
    if (!language) return FileStructure{};
    auto text = read_whole_file(fs::path(path), true);
    if (!text)
        return err(ToolError::execution("failed to read file '" + std::string(path) +
                                        "': " + text.error()));
    FileStructure out;
    out.total_lines = count_lines(*text);

    const auto& [k0, k1] = memo_key();
    std::uint64_t hash = siphash(*text, k0, k1, 1, 3);
    if (auto hit = memo_find(*language, text->size(), hash)) {
        out.sections = std::move(*hit);
    } else {
        auto sections = extract_with_treesitter(*text, language);
        if (sections) {
            out.sections = std::move(*sections);
        } else {
            zv::log::get("zorvinta_tools::file_structure")
                .debug("tree-sitter detection failed, falling back to heuristic: {}",
                       sections.error());
            out.sections = extract_fallback_sections(*text);
        }
        // Fallback outlines are stored too, so text that tree-sitter rejected is not parsed again
        // while its entry lasts.
        memo_store(*language, text->size(), hash, out.sections);
    }

    std::error_code ec;
    // Saving is best effort: a failure here or in the write below is dropped and the outline is
    // still returned.
    fs::create_directories(structure_cache_dir(), ec);
    (void)write_structure_cache(path, out.sections, out.total_lines);
    return out;
}

}  // namespace zv::tools::file_structure
