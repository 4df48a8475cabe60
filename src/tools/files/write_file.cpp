// write_file. No file handle outlives a call: the stream table keeps each stream's path and byte
// count. Every write, the first and each append, builds the file's new content in a temporary
// file beside it and renames that over it, so a write that fails half-way (a full disk) leaves the
// file as it was, and a stream never writes at a stale offset after someone else changed it.
#include "tools/files/write_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/regular_file.hpp"
#include "tools/effect_args.hpp"
#include "tools/files/artifact_index.hpp"
#include "tools/files/backup_hook.hpp"
#include "tools/files/judged_write.hpp"
#include "tools/files/leftovers.hpp"
#include "tools/paths.hpp"
#include "tools/redacted_view.hpp"
#include "tools/sys_io.hpp"
#include "tools/write_gate.hpp"
#include "types/call_reading.hpp"

namespace zv::tools {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The keys write_file documents. A path under "notebook_path" is taken too (types::kPathKeys,
// the one list every file tool's checks read), but is not offered here: it is NotebookEdit's key.
constexpr std::array<const char*, 7> PATH_KEYS = {"path",     "file_path", "file",       "filename",
                                                  "filePath", "target",    "destination"};
constexpr size_t HINT_THRESHOLD = 30000;
// The artifact index is merged in memory; one larger than this is written over, not merged.
constexpr size_t kArtifactIndexLimit = 16 * 1024 * 1024;

struct WriteStream {
    fs::path resolved_path;
    unsigned long long bytes_written = 0;
    bool busy = false;    // an append is writing through it
    bool broken = false;  // an append failed; only a close can remove it
    bool crlf = false;    // the file ends its lines with CR LF: chunks are written so too
    // What the last write left: a chunk is added only while the file still holds exactly that,
    // so a save made between chunks is kept, not added to.
    platform::LeftBehind left;
    std::list<std::string>::iterator lru;
};

struct StreamTable {
    std::mutex mu;  // guards streams and order
    std::unordered_map<std::string, WriteStream> streams;
    std::list<std::string> order;  // least recently used first

    void touch(WriteStream& s) { order.splice(order.end(), order, s.lru); }
    void erase(std::unordered_map<std::string, WriteStream>::iterator it) {
        order.erase(it->second.lru);
        streams.erase(it);
    }
};

StreamTable& table() {
    static StreamTable t;
    return t;
}

std::string new_stream_id() {
    std::array<unsigned char, 16> b{};
    // The kernel's generator, not RAND_bytes: a long session kept more memory with RAND_bytes.
    ssize_t got = -1;
    do got = ::getrandom(b.data(), b.size(), 0);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(b.size())) {
        // Fall back on the device.
        FILE* f = std::fopen("/dev/urandom", "rb");
        if (f) {
            if (std::fread(b.data(), 1, b.size(), f) != b.size()) b.fill(0);
            std::fclose(f);
        }
    }
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

// The content a write leaves behind appears all at once: it goes through the door for writes
// (platform::FileReplacement), to a new file beside the target renamed over it, so a failed write
// (a full disk) leaves the file as it was; the folder is opened with no link followed on the way,
// and the file keeps its owner, mode and attributes (a file with several names is written in
// place).
class Replacement {
  public:
    static Result<Replacement, ToolError> begin(const fs::path& path,
                                                const platform::WriteRules& rules = {}) {
        auto r = platform::FileReplacement::begin(path, rules);
        // A refusal says itself what was not written and why.
        if (!r && refusal(r.error())) return err(ToolError::execution(r.error()));
        if (!r)
            return err(ToolError::execution("failed to create file '" + path.string() +
                                            "': " + r.error()));
        return Replacement(std::move(r).value());
    }
    Status<ToolError> copy_current() { return wrapped(door_.copy_current()); }
    Status<ToolError> write(std::string_view bytes) { return wrapped(door_.write(bytes)); }
    char last_copied() const { return door_.last_copied(); }
    Status<ToolError> commit() { return wrapped(door_.commit()); }
    const platform::LeftBehind& left() const { return door_.left(); }

  private:
    explicit Replacement(platform::FileReplacement door) : door_(std::move(door)) {}
    static bool refusal(const std::string& why) {
        return why.find(", so nothing was written") != std::string::npos;
    }
    static Status<ToolError> wrapped(Status<std::string> s) {
        if (s) return ok();
        const auto& why = s.error();
        if (why == kWriteCancelled || why.starts_with("flush failed") || refusal(why))
            return err(ToolError::execution(why));
        return err(ToolError::execution("write failed: " + why));
    }
    platform::FileReplacement door_;
};

std::string received_token(const json& v) {
    if (v.is_null()) return "(null)";
    if (v.is_boolean()) return std::string("(bool: ") + (v.get<bool>() ? "true" : "false") + ")";
    if (v.is_number()) return "(number: " + v.dump() + ")";
    if (v.is_array()) return "(array)";
    auto s = v.get<std::string>();
    if (s.size() > 200) {
        size_t cut = 200;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s = s.substr(0, cut) + "\u2026";
    }
    return "(string: \"" + s + "\")";
}

std::string received_hint(const json& v) {
    if (v.is_null())
        return "tool call arguments are null — the JSON parse failed earlier in the engine. The "
               "model likely produced malformed JSON.";
    if (v.is_boolean()) return "arguments is a boolean, expected a JSON object";
    if (v.is_number()) return "arguments is a number, expected a JSON object";
    if (v.is_string())
        return "arguments is a bare string, not a JSON object. The model may have double-encoded "
               "the JSON or sent an unquoted path.";
    return "arguments is a JSON array, expected a JSON object with 'path' and 'content' fields";
}

}  // namespace

ToolError missing_write_path(const json& args) {
    std::string received;
    if (args.is_object()) {
        bool first = true;
        for (const auto& [k, _] : args.items()) {
            if (!first) received += ", ";
            received += k;
            first = false;
        }
    } else {
        received = received_token(args);
    }
    std::string expected;
    for (size_t i = 0; i < PATH_KEYS.size(); ++i)
        expected += (i ? ", " : "") + std::string(PATH_KEYS[i]);
    std::string hint = args.is_object() ? "" : "\nHint: " + received_hint(args);
    return ToolError::invalid_input(
        "missing 'path' field. The 'path' parameter must use the key name 'path' (not any other "
        "name). Received keys: [" +
        received + "]. Expected keys: " + expected + "." + hint);
}

namespace {

std::string chunk_of(const json& args) {
    if (args.is_object()) {
        auto it = args.find("content");
        if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// Whether the file at `path` ends its lines with CR LF: its first line break is one and no bare
// line feed follows in the part read.
bool ends_lines_with_crlf(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    std::string head(64 * 1024, '\0');
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        do n = ::read(fd, head.data(), head.size());
        while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    if (n <= 0) return false;
    head.resize(static_cast<std::size_t>(n));
    auto first = head.find('\n');
    if (first == std::string::npos || first == 0 || head[first - 1] != '\r') return false;
    for (auto at = head.find('\n', first + 1); at != std::string::npos;
         at = head.find('\n', at + 1))
        if (head[at - 1] != '\r') return false;
    return true;
}

// Each bare line feed of `text` as CR LF; `after_cr` says whether the byte before it was a CR.
std::string with_crlf(std::string_view text, bool after_cr = false) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\n' && !after_cr) out += '\r';
        out += c;
        after_cr = c == '\r';
    }
    return out;
}

ToolResult open_stream(const json& args) {
    const auto reading = types::read_call("write_file", args);
    if (reading.refusal) return err(ToolError::invalid_input(*reading.refusal));
    auto found = write_path_of(args);
    if (!found) return err(missing_write_path(args));
    const std::string* path_text = &found->second;
    auto cit = args.find("content");
    if (cit == args.end() || !cit->is_string())
        return err(ToolError::invalid_input("missing 'content' field"));
    std::string content = cit->get<std::string>();

    fs::path path = resolve_target(*path_text);
    if (auto g = check_write_path(path); !g) return err(g.error());
    if (auto j = check_judged_file(path); !j) return err(j.error());
    // Agents write the artifact index back whole; one that read it before another's entry
    // landed must not take that entry away.
    std::unique_lock<std::mutex> index_lock;
    if (is_artifact_index(path)) {
        index_lock = std::unique_lock(artifact_index_mutex());
        platform::ReadOptions options;
        options.no_follow = true;
        if (auto current = platform::read_regular_file(path, kArtifactIndexLimit, nullptr, options))
            content = merge_artifact_index(*current, std::move(content));
    }

    // A file holding a secret of this program was shown with placeholders: each secret stays
    // where its placeholder stands in what the model writes back.
    if (auto kept = keep_secrets_in_place(path, std::move(content), nullptr); kept)
        content = std::move(*kept);
    else
        return err(ToolError::invalid_input(kept.error()));

    // A file that ends its lines with CR LF keeps doing so: the model writes line feeds.
    const bool crlf = ends_lines_with_crlf(path);
    std::string kept_endings;
    if (crlf) {
        auto converted = with_crlf(content);
        if (converted != content) kept_endings = " Kept the file's CRLF line endings.";
        content = std::move(converted);
    }

    // The folders on the way are made (through no link) before the backup is taken.
    if (auto dir = open_judged_folder(path, true); !dir)
        return err(ToolError::execution("failed to create parent directories: " + dir.error()));
    // A file is never changed without its backup, unless backups are off (the result says so).
    auto note = backup_before_change(path);
    if (!note) return err(note.error());
    platform::LeftBehind left;
    {
        auto replacement = Replacement::begin(path);
        if (!replacement) return err(replacement.error());
        if (auto w = replacement->write(content); !w) return err(w.error());
        if (auto c = replacement->commit(); !c) return err(c.error());
        left = replacement->left();
    }

    auto id = new_stream_id();
    {
        auto& t = table();
        std::lock_guard lk(t.mu);
        while (t.streams.size() >= MAX_WRITE_STREAMS) t.erase(t.streams.find(t.order.front()));
        t.order.push_back(id);
        WriteStream s{
            path, content.size(), false, false, crlf, std::move(left), std::prev(t.order.end())};
        t.streams.emplace(id, std::move(s));
    }
    std::string hint = content.size() > HINT_THRESHOLD
                           ? " For files over ~30KB, use streaming to avoid JSON truncation errors."
                           : "";
    return "Stream '" + id + "' opened. Wrote " + std::to_string(content.size()) + " bytes to '" +
           path.string() + "'." + hint + " Continue by calling write_file with stream_id='" + id +
           "' and more content, or close with stream_id='" + id + "' and close=true." +
           kept_endings + note.value();
}

// Appends `chunk` (its bare line feeds as CR LF in a `crlf` file) to what the stream's last write
// left (`left`, then what this one leaves); the bytes appended in `wrote`.
Status<ToolError> append_to(const fs::path& path, std::string_view chunk, const std::string& id,
                            bool crlf, platform::LeftBehind& left, std::size_t& wrote) {
    wrote = 0;
    if (chunk.empty()) return ok();
    auto failed = [&](const ToolError& e) {
        return err(ToolError::execution("write to stream '" + id + "' failed: " + e.text()));
    };
    // The file so far and the chunk go to a new file that replaces it: a chunk that does not fit
    // leaves the file as the last call left it.
    platform::WriteRules rules;
    rules.left = &left;
    auto replacement = Replacement::begin(path, rules);
    if (!replacement) return failed(replacement.error());
    if (auto c = replacement->copy_current(); !c) return failed(c.error());
    const std::string converted =
        crlf ? with_crlf(chunk, replacement->last_copied() == '\r') : std::string();
    if (crlf) chunk = converted;
    if (auto w = replacement->write(chunk); !w) return failed(w.error());
    if (auto c = replacement->commit(); !c) return failed(c.error());
    left = replacement->left();
    wrote = chunk.size();
    return ok();
}

ToolError not_found(const std::string& id) {
    return ToolError::invalid_input("stream '" + id +
                                    "' not found — it may have been closed or never opened");
}

// A chunk sent with a path must go where that path says: the stream's own file, as the call was
// judged on. Anything else is refused before a byte is written.
std::optional<ToolError> other_file(const std::string& id, const WriteStream& s,
                                    const std::optional<fs::path>& expected) {
    if (!expected || expected->lexically_normal() == s.resolved_path.lexically_normal())
        return std::nullopt;
    return ToolError::invalid_input("stream '" + id + "' writes to '" + s.resolved_path.string() +
                                    "', not '" + expected->string() +
                                    "'; send the chunk with its stream_id alone");
}

ToolResult append_stream(const std::string& id, const std::string& chunk,
                         const std::optional<fs::path>& expected) {
    auto& t = table();
    fs::path path;
    unsigned long long total = 0;
    bool crlf = false;
    platform::LeftBehind left;
    {
        std::lock_guard lk(t.mu);
        auto it = t.streams.find(id);
        if (it == t.streams.end()) return err(not_found(id));
        if (auto e = other_file(id, it->second, expected)) return err(std::move(*e));
        if (it->second.busy || it->second.broken)
            return err(ToolError::invalid_input("stream '" + id +
                                                "' is already closed or in an invalid state"));
        it->second.busy = true;
        t.touch(it->second);
        path = it->second.resolved_path;
        total = it->second.bytes_written;
        crlf = it->second.crlf;
        left = it->second.left;
    }
    std::size_t wrote = 0;
    auto w = append_to(path, chunk, id, crlf, left, wrote);
    {
        std::lock_guard lk(t.mu);
        auto it = t.streams.find(id);
        if (it != t.streams.end()) {
            it->second.busy = false;
            if (w) {
                it->second.bytes_written = total + wrote;
                it->second.left = std::move(left);
            } else
                it->second.broken = true;
        }
    }
    if (!w) return err(w.error());
    return "Stream '" + id + "': wrote " + std::to_string(wrote) +
           " bytes (total: " + std::to_string(total + wrote) + ")";
}

ToolResult close_stream(const std::string& id, const std::string& chunk,
                        const std::optional<fs::path>& expected) {
    auto& t = table();
    WriteStream s;
    {
        std::lock_guard lk(t.mu);
        auto it = t.streams.find(id);
        if (it == t.streams.end()) return err(not_found(id));
        if (auto e = other_file(id, it->second, expected)) return err(std::move(*e));
        s = it->second;
        t.erase(it);
    }
    if (s.broken)
        return err(
            ToolError::execution("stream '" + id +
                                 "' was stopped when one of its chunks failed, so nothing more was "
                                 "written and it is now closed: '" +
                                 s.resolved_path.string() +
                                 "' keeps what it held "
                                 "then. Read the file again and send the change anew"));
    if (s.busy)
        return err(ToolError::execution("stream '" + id +
                                        "' was closed while a chunk was still being written"));
    std::size_t wrote = 0;
    if (auto w = append_to(s.resolved_path, chunk, id, s.crlf, s.left, wrote); !w)
        return err(w.error());
    return "Closed stream '" + id + "'. Wrote " + std::to_string(s.bytes_written + wrote) +
           " bytes to '" + s.resolved_path.string() + "'.";
}

}  // namespace

std::optional<std::pair<std::string, std::string>> looks_like_path(std::string_view key,
                                                                   const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    if (text.find('/') == std::string::npos && text.find('.') == std::string::npos &&
        text.front() != '~')
        return std::nullopt;
    return std::pair{std::string(key), text};
}

std::optional<std::pair<std::string, std::string>> write_path_of(const json& args) {
    auto reading = types::read_call("write_file", args);
    if (reading.refusal || reading.path.empty()) return std::nullopt;
    return std::pair{std::move(reading.path_key), std::move(reading.path)};
}

std::optional<std::filesystem::path> write_stream_file(const std::string& id) {
    auto& t = table();
    std::lock_guard lk(t.mu);
    auto it = t.streams.find(id);
    if (it == t.streams.end()) return std::nullopt;
    return it->second.resolved_path;
}

std::size_t open_write_streams() {
    auto& t = table();
    std::lock_guard lk(t.mu);
    return t.streams.size();
}

std::string WriteFileTool::description() const {
    return "Write content to a file (max ~30KB per call). Content over ~30KB will be truncated by "
           "the model's output limits. For larger files, MUST use streaming: first call "
           "write_file(path, content) opens a stream, subsequent calls with stream_id+content "
           "append chunks, final call with stream_id+close=true finalizes.";
}

json WriteFileTool::input_schema() const {
    return json{
        {"type", "object"},
        {"description",
         "Write content to a file (max ~30KB per call). For larger files, use streaming: first "
         "call with path+content opens a stream (returns stream_id), subsequent calls with "
         "stream_id+content append chunks, final call with stream_id+close=true finalizes."},
        {"properties",
         {{"path",
           {{"type", "string"},
            {"description", "File path (required to start a new stream or for a one-shot write)"}}},
          {"content",
           {{"type", "string"},
            {"maxLength", 32768},
            {"description",
             "Content to write (max ~30KB recommended; use streaming for larger files)"}}},
          {"stream_id",
           {{"type", "string"},
            {"description",
             "Stream ID from a previous write_file call — use for appending chunks. Streaming is "
             "recommended for large files to avoid JSON encoding issues."}}},
          {"close",
           {{"type", "boolean"},
            {"description",
             "Set to true to finalize and close the stream. Can include content to write a final "
             "chunk."}}}}}};
}

ToolResult WriteFileTool::execute(json args, const CancelFlag&) const {
    bool close = false;
    std::optional<std::string> stream_id;
    if (args.is_object()) {
        auto c = args.find("close");
        close = c != args.end() && c->is_boolean() && c->get<bool>();
        auto s = args.find("stream_id");
        if (s != args.end() && s->is_string()) stream_id = s->get<std::string>();
    }
    std::optional<fs::path> expected;
    if (stream_id)
        if (auto p = args.find("path"); p != args.end() && p->is_string())
            expected = fs::path(p->get<std::string>());
    if (stream_id && close) return close_stream(*stream_id, chunk_of(args), expected);
    if (stream_id) return append_stream(*stream_id, chunk_of(args), expected);
    if (close)
        return err(ToolError::invalid_input(
            "'close' requires a 'stream_id' parameter, but none was provided"));
    return open_stream(args);
}

// The file the call writes: the one it names, or the open stream's file for a chunk or a close.
Effect WriteFileTool::effect(const nlohmann::json& args) const {
    auto path = types::read_call(name(), args).path;
    if (path.empty())
        if (auto file = write_stream_file(effect_string_arg(args, "stream_id")))
            path = file->string();
    // A call that names no file cannot say what it writes (the tool refuses it).
    if (path.empty()) return Effect::unknown_effect();
    Effect e = Effect::writing(path);
    e.programs.push_back("git");  // the backup first asks git whether a commit cleared them
    declare_backup_bookkeeping(e);
    return e;
}

}  // namespace zv::tools
