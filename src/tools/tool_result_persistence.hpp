// Keeps large tool output out of the conversation: the whole text goes to a private file and the
// model receives its head and a notice naming the file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace zv::tools {

inline constexpr std::size_t RESULT_PERSIST_LIMIT = 5000;

// The folder that holds result files: a per-user folder of mode 0700 inside the system's
// temporary folder (TMPDIR honoured). Created on demand.
std::filesystem::path result_dir();
// The same folder, created when missing and checked to be a private folder of this user; the
// error names what is wrong.
bool ensure_result_dir(std::string& why);

// Returns `output` unchanged when it has at most RESULT_PERSIST_LIMIT bytes; otherwise the first
// RESULT_PERSIST_LIMIT characters and a notice. Never fails: a failed write is named in the notice.
std::string persist_large_output(std::string_view output, std::string_view tool_name);

// What persist_large_output returns once the whole text is in `file` (empty: it could not be
// written, for the reason `why`): the head of `output` and the notice.
std::string large_output_notice(std::string_view output, std::string_view tool_name,
                                const std::string& file, const std::string& why);

// The most a streamed result file holds; what comes after is counted and dropped.
inline constexpr std::size_t RESULT_FILE_LIMIT = std::size_t(64) << 20;

// A result file written piece by piece, for output too large to hold in memory: made on the first
// write. It holds at most `limit` bytes, cut at the last line break before it; what comes after is
// counted in dropped_bytes() and the file ends with a line saying so. A failed write removes it;
// finish() then returns nothing and error() says why.
class ResultFileWriter {
  public:
    explicit ResultFileWriter(std::size_t limit = RESULT_FILE_LIMIT) : limit_(limit) {}
    ResultFileWriter(const ResultFileWriter&) = delete;
    ResultFileWriter& operator=(const ResultFileWriter&) = delete;
    ~ResultFileWriter();
    void write(std::string_view piece);
    // Closes the file and returns its name (empty when nothing was written or it failed).
    std::string finish();
    const std::string& error() const { return why_; }
    std::size_t dropped_bytes() const { return dropped_; }

  private:
    void fail(int e);
    std::size_t limit_;
    std::size_t written_ = 0;
    std::size_t dropped_ = 0;
    int fd_ = -1;
    bool failed_ = false;
    std::string name_;
    std::string why_;
};

// The first `n` characters (code points) of a UTF-8 text.
std::string_view utf8_head(std::string_view text, std::size_t n);

}  // namespace zv::tools
