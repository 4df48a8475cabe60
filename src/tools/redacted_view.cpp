// The model's view of files: read in pieces of whole lines through the read guard, the program's
// secrets taken out, and clean files remembered by identity so that repeated searches of a tree
// stay cheap.
#include "tools/redacted_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/known_secrets.hpp"
#include "platform/regular_file.hpp"
#include "tools/read_guard.hpp"

namespace zv::tools {
namespace {

// A file as it was when found clean: any write changes its change time, a swap its inode.
struct ViewStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const ViewStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

ViewStamp stamp_of(const struct stat& st) {
    ViewStamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
}

// Longer than the coarsest step of the clock that stamps files.
constexpr long long kStampTick = 100'000'000;  // ns

// Whether the file was changed so lately that a change still to come may leave its times as
// they are.
bool stamp_is_racy(const struct stat& st) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto age = [&](const timespec& t) {
        return (now.tv_sec - t.tv_sec) * 1'000'000'000LL + (now.tv_nsec - t.tv_nsec);
    };
    return age(st.st_mtim) < kStampTick || age(st.st_ctim) < kStampTick;
}

// The largest file whose secrets a whole-file write puts back in place (what the edit tools
// read whole).
constexpr std::size_t kWholeViewBytes = std::size_t(10) << 20;

// How much of each side of a seam between two pieces is judged together: an encoded secret is far
// shorter than this.
constexpr std::size_t kSeamBytes = std::size_t(64) << 10;

// Bounded so that a walk of a huge tree does not keep growing it: past the bound it starts over.
constexpr std::size_t kRemembered = 200000;

std::mutex clean_mu;  // guards clean_files, secret_views, secret_view_bytes and clean_for
std::unordered_map<std::string, ViewStamp> clean_files;
// What the redaction of a file holding a secret gave, kept while the file stays as it was: a
// search of a tree reads and redacts each such file once a session, not at every search. Only
// files whose redacted text is small are kept, up to a bound on the whole.
struct SecretView {
    ViewStamp stamp;
    std::vector<std::string> pieces;
};
std::unordered_map<std::string, SecretView> secret_views;
std::size_t secret_view_bytes = 0;
constexpr std::size_t kSecretViewFile = std::size_t(4) << 20;
constexpr std::size_t kSecretViews = std::size_t(64) << 20;
// The set of secrets the clean files were judged against: a file clean for one set may hold the
// next.
std::uint64_t clean_for = 0;

// Reads the opened file in pieces of whole lines, each handed to `piece` with whether another
// piece follows; false when reading failed, was cancelled or `piece` said stop. With `at_nul`,
// reading ends at the file's first NUL byte, which `*at_nul` then tells, unless the file starts
// with a UTF-16 byte-order mark: what a search that passes over binary files reads of it.
// `size_hint` is the file's size as its status gave it (only a hint for the buffer).
bool read_pieces(int fd, off_t size_hint, const CancelFlag* cancel,
                 const std::function<bool(std::string_view, bool more)>& piece,
                 bool* at_nul = nullptr) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return false;
    constexpr std::size_t kRead = std::size_t(1) << 16;
    // A search views thousands of files on a few threads: each thread keeps its buffer for the
    // next file rather than asking for new memory (and faulting its pages in) for every one.
    constexpr std::size_t kKept = (std::size_t(1) << 20) + kRead;
    thread_local std::unique_ptr<char[]> kept;
    thread_local std::size_t kept_size = 0;
    std::unique_ptr<char[]> buf = std::move(kept);
    std::size_t size = std::exchange(kept_size, 0);
    struct GiveBack {
        std::unique_ptr<char[]>& buf;
        std::size_t& size;
        ~GiveBack() {
            if (size <= kKept && size > kept_size) {
                kept = std::move(buf);
                kept_size = size;
            }
        }
    } give_back{buf, size};
    std::size_t used = 0;
    auto reserve = [&](std::size_t want) {
        if (want <= size) return;
        const std::size_t n = std::max(want, size * 2);
        auto more = std::make_unique_for_overwrite<char[]>(n);
        if (used) std::memcpy(more.get(), buf.get(), used);
        buf = std::move(more);
        size = n;
    };
    // Room for the whole file, up to a piece, at once: no copy as it grows.
    if (size_hint > 0)
        reserve(std::min(static_cast<std::size_t>(size_hint), VIEW_PIECE_BYTES) + kRead);
    bool until_nul = at_nul != nullptr, marked = false;
    std::size_t searched = 0;  // bytes looked at for a NUL
    for (;;) {
        if (cancel && cancel->is_cancelled()) return false;
        reserve(used + kRead);
        // Read in steps small enough that what was read is still in the cache when it is looked
        // at for a NUL byte.
        auto n = ::read(fd, buf.get() + used, kRead);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (until_nul && !marked && used >= 2) {
            marked = true;
            until_nul = !(std::memcmp(buf.get(), "\xff\xfe", 2) == 0 ||
                          std::memcmp(buf.get(), "\xfe\xff", 2) == 0);
        }
        if (until_nul && marked) {
            if (const void* nul = std::memchr(buf.get() + searched, 0, used - searched)) {
                used = static_cast<std::size_t>(static_cast<const char*>(nul) - buf.get());
                *at_nul = true;
                break;
            }
            searched = used;
        }
        if (used >= VIEW_PIECE_BYTES) {
            const void* nl = ::memrchr(buf.get(), '\n', used);
            const std::size_t cut =
                nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf.get()) + 1 : used;
            if (!piece(std::string_view(buf.get(), cut), true)) return false;
            std::memmove(buf.get(), buf.get() + cut, used - cut);
            used -= cut;
            searched = std::min(searched, used);
        }
    }
    // A file of one byte, or one whose first read gave one: no mark, looked at whole.
    if (until_nul && !marked) {
        if (const void* nul = std::memchr(buf.get(), 0, used)) {
            used = static_cast<std::size_t>(static_cast<const char*>(nul) - buf.get());
            *at_nul = true;
        }
    }
    return used == 0 || piece(std::string_view(buf.get(), used), false);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string model_view(std::string text, const CancelFlag* cancel) {
    if (auto clean = platform::redact_known_secrets(text, cancel)) return std::move(*clean);
    return text;
}

std::optional<EditableView> editable_view(std::string_view original) {
    auto stretches = platform::known_secret_stretches(original);
    if (stretches.empty()) return std::nullopt;
    EditableView v;
    std::size_t at = 0;
    for (auto& s : stretches) {
        v.text.append(original.substr(at, s.begin - at));
        const std::size_t shown_at = v.text.size();
        v.text += s.shown;
        v.stretches.push_back(
            {std::move(s.shown), std::string(original.substr(s.begin, s.end - s.begin)), shown_at});
        at = s.end;
    }
    v.text.append(original.substr(at));
    return v;
}

namespace {

// Beyond this many pieces (lines, or bytes of a changed line) added or removed, a text is not
// compared: too large a rewrite around a secret to tell where it went.
constexpr std::size_t kMaxChanges = 2000;

// A stretch of the shown text that stands unchanged in the edited one: [old_at, old_at + size)
// there is [new_at, new_at + size) here.
struct SameRun {
    std::size_t old_at = 0, new_at = 0, size = 0;
};

// Cuts `t` into lines, each with its line break; `starts` gets where each begins.
std::vector<std::string_view> lines_of(std::string_view t, std::vector<std::size_t>& starts) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at < t.size();) {
        auto nl = t.find('\n', at);
        std::size_t end = nl == std::string_view::npos ? t.size() : nl + 1;
        starts.push_back(at);
        out.push_back(t.substr(at, end - at));
        at = end;
    }
    starts.push_back(t.size());
    return out;
}

// The runs the two sequences have in common, by a shortest edit script between their pieces
// (lines, or single bytes) found the greedy way (each round one more piece added or removed,
// then as far along equal pieces as they go), in byte offsets of the texts they were cut from;
// nothing past kMaxChanges changes.
template <class Piece>
std::optional<std::vector<SameRun>> same_runs(const std::vector<Piece>& a,
                                              const std::vector<std::size_t>& a_at,
                                              const std::vector<Piece>& b,
                                              const std::vector<std::size_t>& b_at) {
    const auto n = static_cast<std::ptrdiff_t>(a.size()), m = static_cast<std::ptrdiff_t>(b.size());
    if (n == 0 || m == 0) return std::vector<SameRun>{};
    const std::ptrdiff_t bound = std::min<std::ptrdiff_t>(n + m, kMaxChanges);
    // far[k + off]: how far along `a` the path on diagonal k (x - y) has come; each round's
    // values before it ran are kept (the part rounds read) to walk the path back.
    const std::ptrdiff_t off = bound + 1;
    std::vector<std::ptrdiff_t> far(static_cast<std::size_t>(2 * bound + 3), 0);
    std::vector<std::vector<std::ptrdiff_t>> before;
    auto at = [&](std::vector<std::ptrdiff_t>& v, std::ptrdiff_t k) -> std::ptrdiff_t& {
        return v[static_cast<std::size_t>(k + off)];
    };
    std::ptrdiff_t rounds = -1;
    for (std::ptrdiff_t d = 0; d <= bound && rounds < 0; ++d) {
        before.emplace_back(far.begin() + (off - d - 1), far.begin() + (off + d + 2));
        for (std::ptrdiff_t k = -d; k <= d; k += 2) {
            std::ptrdiff_t x = k == -d || (k != d && at(far, k - 1) < at(far, k + 1))
                                   ? at(far, k + 1)
                                   : at(far, k - 1) + 1;
            std::ptrdiff_t y = x - k;
            while (x < n && y < m &&
                   a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)])
                ++x, ++y;
            at(far, k) = x;
            if (x >= n && y >= m) {
                rounds = d;
                break;
            }
        }
    }
    if (rounds < 0) return std::nullopt;
    // Back from the end: each round's equal pieces, latest first.
    std::vector<std::pair<std::size_t, std::size_t>> same;  // (index in a, index in b)
    std::ptrdiff_t x = n, y = m;
    for (std::ptrdiff_t d = rounds; d >= 0; --d) {
        const auto& v = before[static_cast<std::size_t>(d)];
        auto was = [&](std::ptrdiff_t k) { return v[static_cast<std::size_t>(k + d + 1)]; };
        const std::ptrdiff_t k = x - y;
        const std::ptrdiff_t prev_k =
            k == -d || (k != d && was(k - 1) < was(k + 1)) ? k + 1 : k - 1;
        const std::ptrdiff_t prev_x = d == 0 ? 0 : was(prev_k);
        const std::ptrdiff_t prev_y = d == 0 ? 0 : prev_x - prev_k;
        while (x > prev_x && y > prev_y) {
            --x, --y;
            same.emplace_back(static_cast<std::size_t>(x), static_cast<std::size_t>(y));
        }
        x = prev_x;
        y = prev_y;
    }
    std::vector<SameRun> runs;
    for (auto it = same.rbegin(); it != same.rend(); ++it) {
        auto [i, j] = *it;
        const std::size_t size = a_at[i + 1] - a_at[i];
        if (!runs.empty() && runs.back().old_at + runs.back().size == a_at[i] &&
            runs.back().new_at + runs.back().size == b_at[j])
            runs.back().size += size;
        else
            runs.push_back({a_at[i], b_at[j], size});
    }
    return runs;
}

// The text of the whole lines around [b, e) of `t`.
std::pair<std::size_t, std::size_t> lines_around(std::string_view t, std::size_t b, std::size_t e) {
    auto first = t.rfind('\n', b == 0 ? 0 : b - 1);
    std::size_t from = b == 0 || first == std::string_view::npos ? 0 : first + 1;
    auto last = t.find('\n', e == 0 ? 0 : e - 1);
    std::size_t to = last == std::string_view::npos ? t.size() : last + 1;
    return {from, to};
}

// How often `what` stands in [from, to) of `t` as whole lines, and where it last did.
std::size_t whole_line_count(std::string_view t, std::size_t from, std::size_t to,
                             std::string_view what, std::size_t& where) {
    std::size_t count = 0;
    for (auto at = t.find(what, from); at != std::string_view::npos && at + what.size() <= to;
         at = t.find(what, at + 1)) {
        if (at > from && t[at - 1] != '\n') continue;
        if (at + what.size() < to && what.back() != '\n' && t[at + what.size()] != '\n') continue;
        ++count;
        where = at;
    }
    return count;
}

// For a rewrite too large to compare: each line holding a placeholder that stands once, and
// unchanged, in both [head, old_end) of the shown text and [head, new_end) of the edited one.
std::vector<SameRun> unique_lines(std::string_view shown, std::string_view edited, std::size_t head,
                                  std::size_t old_end, std::size_t new_end,
                                  const EditableView& view) {
    std::vector<SameRun> runs;
    for (const auto& s : view.stretches) {
        if (s.shown_at < head || s.shown_at + s.shown.size() > old_end) continue;
        auto [from, to] = lines_around(shown, s.shown_at, s.shown_at + s.shown.size());
        const std::string_view line = shown.substr(from, to - from);
        std::size_t in_old = 0, in_new = 0;
        if (whole_line_count(shown, head, old_end, line, in_old) == 1 &&
            whole_line_count(edited, head, new_end, line, in_new) == 1 &&
            (runs.empty() || runs.back().old_at + runs.back().size <= from))
            runs.push_back({from, in_new, line.size()});
    }
    return runs;
}

// Where [begin, end) of the shown text stands in the edited text, when one run holds it whole.
std::optional<std::size_t> through_runs(const std::vector<SameRun>& runs, std::size_t begin,
                                        std::size_t end) {
    for (const auto& r : runs)
        if (begin >= r.old_at && end <= r.old_at + r.size) return r.new_at + (begin - r.old_at);
    return std::nullopt;
}

// The runs of [ob, oe) of `shown` and [nb, ne) of `edited` in common, byte by byte.
std::optional<std::vector<SameRun>> same_bytes(std::string_view shown, std::size_t ob,
                                               std::size_t oe, std::string_view edited,
                                               std::size_t nb, std::size_t ne) {
    std::vector<char> a(shown.begin() + static_cast<std::ptrdiff_t>(ob),
                        shown.begin() + static_cast<std::ptrdiff_t>(oe));
    std::vector<char> b(edited.begin() + static_cast<std::ptrdiff_t>(nb),
                        edited.begin() + static_cast<std::ptrdiff_t>(ne));
    std::vector<std::size_t> a_at, b_at;
    for (std::size_t k = ob; k <= oe; ++k) a_at.push_back(k);
    for (std::size_t k = nb; k <= ne; ++k) b_at.push_back(k);
    return same_runs(a, a_at, b, b_at);
}

// How many placeholders (or texts written like one) a text holds.
std::size_t placeholder_marks(std::string_view t) {
    static constexpr std::string_view kMark = "[redacted: ";
    std::size_t n = 0;
    for (auto at = t.find(kMark); at != std::string_view::npos; at = t.find(kMark, at + 1)) ++n;
    return n;
}

std::size_t line_number_at(std::string_view t, std::size_t at) {
    return 1 + static_cast<std::size_t>(
                   std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

}  // namespace

Result<std::string, std::string> back_to_file(const EditableView& view, std::string_view edited) {
    const std::string_view shown = view.text;
    if (placeholder_marks(edited) > placeholder_marks(shown))
        return err(std::string(
            "the new text holds a placeholder (\"[redacted: ...]\") where none stood in the "
            "file as you were shown it; a secret of this program cannot be copied or moved, and "
            "that text would be written as it is. Leave each placeholder where it stands and "
            "write around it"));
    // What the two texts share at their start and end stands where it stood; only the part
    // between is compared, first line by line, then byte by byte where a line changed.
    const std::size_t n = shown.size(), m = edited.size();
    std::size_t head = 0;
    while (head < n && head < m && shown[head] == edited[head]) ++head;
    std::size_t tail = 0;
    while (tail < n - head && tail < m - head && shown[n - 1 - tail] == edited[m - 1 - tail])
        ++tail;
    // Whole lines only, so that the lines between are compared as lines.
    while (head > 0 && shown[head - 1] != '\n') --head;
    auto line_starts = [](std::string_view t, std::size_t at) {
        return at == 0 || t[at - 1] == '\n';
    };
    while (tail > 0 && !(line_starts(shown, n - tail) && line_starts(edited, m - tail))) --tail;
    std::optional<std::vector<SameRun>> line_runs;
    std::vector<std::size_t> places;  // where each stretch stands in `edited`
    for (const auto& s : view.stretches) {
        const std::size_t b = s.shown_at, e = s.shown_at + s.shown.size();
        auto refused = [&](std::string_view why) {
            return err("the new text " + std::string(why) + " the secret of this program shown " +
                       "to you as \"" + s.shown.substr(0, s.shown.find('\n')) + "\" at line " +
                       std::to_string(line_number_at(shown, b)) +
                       " of the file as you were shown it; keep that placeholder exactly where "
                       "it stands and edit around it");
        };
        if (e <= head) {
            places.push_back(b);
            continue;
        }
        if (b >= n - tail) {
            places.push_back(b + m - n);
            continue;
        }
        if (!line_runs) {
            std::vector<std::size_t> a_at, b_at;
            auto a = lines_of(shown.substr(head, n - tail - head), a_at);
            auto c = lines_of(edited.substr(head, m - tail - head), b_at);
            for (auto& k : a_at) k += head;
            for (auto& k : b_at) k += head;
            line_runs = same_runs(a, a_at, c, b_at);
            // Too many changes to compare: the lines that hold a placeholder are still found
            // where each stands once, unchanged, in both texts.
            if (!line_runs) line_runs = unique_lines(shown, edited, head, n - tail, m - tail, view);
        }
        if (auto at = through_runs(*line_runs, b, e)) {
            places.push_back(*at);
            continue;
        }
        // A changed line: compare the changed block it is in byte by byte, between the
        // unchanged lines (or the shared start and end) around it.
        std::size_t ob = head, nb = head, oe = n - tail, ne = m - tail;
        for (const auto& r : *line_runs) {
            if (r.old_at + r.size <= b) {
                ob = r.old_at + r.size;
                nb = r.new_at + r.size;
            } else if (r.old_at >= e) {
                oe = r.old_at;
                ne = r.new_at;
                break;
            }
        }
        auto byte_runs = same_bytes(shown, ob, oe, edited, nb, ne);
        if (!byte_runs) return refused("rewrites too much around");
        auto at = through_runs(*byte_runs, b, e);
        // The placeholder copied whole to another place is a move, not a change: the refusal
        // says which of the two the text does.
        if (!at)
            return refused(edited.find(s.shown) != std::string_view::npos ? "moves"
                                                                          : "changes or removes");
        places.push_back(*at);
    }
    std::string out;
    out.reserve(m);
    std::size_t at = 0;
    for (std::size_t k = 0; k < places.size(); ++k) {
        if (places[k] < at)
            return err(
                std::string("the new text changes the order of the secrets of this program "
                            "shown as \"[redacted: ...]\"; keep each where it stands"));
        out.append(edited.substr(at, places[k] - at));
        out += view.stretches[k].original;
        at = places[k] + view.stretches[k].shown.size();
    }
    out.append(edited.substr(at));
    return out;
}

Result<std::string, std::string> keep_secrets_in_place(const std::filesystem::path& path,
                                                       std::string content,
                                                       const CancelFlag* cancel) {
    if (!platform::knows_secrets()) return content;
    platform::ReadOptions options;
    options.no_follow = true;
    auto current = platform::read_regular_file(path, kWholeViewBytes, cancel, options);
    if (!current) {
        using Kind = platform::ReadFailure::Kind;
        if (current.error().kind == Kind::Os && current.error().error_number == ENOENT)
            return content;  // a new file holds nothing to keep
        if (current.error().kind == Kind::Cancelled) return err(std::string("cancelled"));
        // Too large to be put back here: it must hold nothing of a secret to be replaced.
        if (current.error().kind == Kind::TooLarge) {
            auto kind = view_of_file(path, cancel, [](std::string_view) { return false; });
            if (kind == FileViewKind::Clean) return content;
            return err("'" + path.string() +
                       "' is too large to put the secrets of this program it holds back in "
                       "place; it is left as it is");
        }
        return content;  // what cannot be read could not have been shown either
    }
    auto view = editable_view(*current);
    if (!view) return content;
    auto back = back_to_file(*view, content);
    if (!back)
        return err("'" + path.string() + "' holds a secret of this program: " + back.error());
    return std::move(*back);
}

FileViewKind view_of_file(const std::filesystem::path& path, const CancelFlag* cancel,
                          const std::function<bool(std::string_view)>& write, ViewReach reach,
                          const ReadGuard* guard) {
    const std::string key = path.string();
    const std::uint64_t generation = platform::known_secrets_generation();
    // A file found clean and unchanged since costs one stat: a search of a large tree views
    // every file in it each time. One never judged (every file of a first search) costs none.
    bool judged = false;
    {
        std::lock_guard lk(clean_mu);
        if (clean_for != generation) {
            clean_files.clear();
            secret_views.clear();
            secret_view_bytes = 0;
            clean_for = generation;
        }
        judged = clean_files.count(key) > 0 || secret_views.count(key) > 0;
    }
    if (struct stat seen{}; judged && ::stat(path.c_str(), &seen) == 0) {
        std::lock_guard lk(clean_mu);
        // Judged against another set meanwhile: read again below.
        if (clean_for == generation) {
            if (auto it = clean_files.find(key);
                it != clean_files.end() && it->second == stamp_of(seen))
                return FileViewKind::Clean;
            if (auto it = secret_views.find(key);
                it != secret_views.end() && it->second.stamp == stamp_of(seen)) {
                for (const auto& piece : it->second.pieces)
                    if (!write(piece)) return FileViewKind::Unreadable;
                return FileViewKind::Secret;
            }
        }
    }
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return FileViewKind::Unreadable;
    if (!(guard ? guard->check_fd(f.fd, key) : check_read_fd(f.fd, key)))
        return FileViewKind::Unreadable;
    bool holds = false, across = false, binary = false;
    // A run cut by the end of a piece (a line longer than a piece) is judged on the seam too: the
    // end of one piece with the start of the next. Found only there, the file cannot be shown
    // redacted piece by piece, and is not searched at all.
    std::string seam_end;
    // Of a binary file only the text before its first NUL byte is read by a search that passes
    // over binary files; a UTF-16 text is read whole.
    const bool read = read_pieces(
        f.fd, st.st_size, cancel,
        [&](std::string_view p, bool more) {
            if (!seam_end.empty()) {
                auto seam = seam_end + std::string(p.substr(0, kSeamBytes));
                across = platform::holds_known_secret(seam);
            }
            holds = holds || (!across && platform::holds_known_secret(p));
            // Kept only where a piece follows: most files are one piece.
            if (more) seam_end.assign(p.substr(p.size() - std::min(p.size(), kSeamBytes)));
            return !across;
        },
        reach == ViewReach::UntilBinary ? &binary : nullptr);
    if (!read && !holds && !across) return FileViewKind::Unreadable;
    if (across) return FileViewKind::Unreadable;
    if (holds) {
        std::vector<std::string> kept;
        std::size_t kept_bytes = 0;
        bool keep = !stamp_is_racy(st);
        bool ok = read_pieces(f.fd, st.st_size, cancel, [&](std::string_view p, bool) {
            auto red = platform::redact_known_secrets(p, cancel);
            if (cancel && cancel->is_cancelled()) return false;
            const std::string_view shown = red ? std::string_view(*red) : p;
            kept_bytes += shown.size();
            keep = keep && kept_bytes <= kSecretViewFile;
            if (keep) kept.emplace_back(shown);
            return write(shown);
        });
        if (!ok) return FileViewKind::Unreadable;
        if (keep) {
            std::lock_guard lk(clean_mu);
            if (clean_for == generation) {
                if (secret_view_bytes + kept_bytes > kSecretViews) {
                    secret_views.clear();
                    secret_view_bytes = 0;
                }
                if (auto it = secret_views.find(key); it != secret_views.end())
                    for (const auto& piece : it->second.pieces) secret_view_bytes -= piece.size();
                secret_views[key] = {stamp_of(st), std::move(kept)};
                secret_view_bytes += kept_bytes;
            }
        }
        return FileViewKind::Secret;
    }
    if (binary) return FileViewKind::Clean;  // judged in part: not remembered as clean
    // Remembered by the state it had before it was read: a change while reading leaves a
    // different stamp, and the next search reads it again. A stamp within the clock's last tick
    // tells nothing: a rewrite of the same size in that tick would leave it as it is.
    if (stamp_is_racy(st)) return FileViewKind::Clean;
    std::lock_guard lk(clean_mu);
    if (clean_for == generation) {
        if (clean_files.size() >= kRemembered) clean_files.clear();
        clean_files[key] = stamp_of(st);
    }
    return FileViewKind::Clean;
}

}  // namespace zv::tools
