// What a command writes, held to a bound whatever it writes: of each stream the first and the last
// bytes are kept in memory and the bytes between are counted; standard output past its head also
// streams to a result file (ResultFileWriter: capped, in the private result folder). The model's
// text is the head and the tail of the whole result with what was left out counted, and the name
// of the file that holds more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zv::tools {

class ResultFileWriter;

// The first `head` and the last `tail` bytes of a stream, and how many came in all.
class StreamEnds {
  public:
    StreamEnds(std::size_t head, std::size_t tail) : head_limit_(head), tail_limit_(tail) {}
    void add(std::string_view piece);
    std::uint64_t total() const { return total_; }
    // The bytes not kept between the head and the tail.
    std::uint64_t left_out() const { return total_ - head_.size() - tail_size(); }
    const std::string& head() const { return head_; }
    // The tail in order (the ring unrolled).
    std::string tail() const;

  private:
    std::size_t tail_size() const { return ring_.size(); }
    std::size_t head_limit_, tail_limit_;
    std::string head_;
    std::string ring_;       // up to tail_limit_ bytes; once full, `at_` is its oldest byte
    std::size_t at_ = 0;
    std::uint64_t total_ = 0;
};

class CommandOutput {
  public:
    // Bytes of each stream kept at its start and at its end.
    static constexpr std::size_t kKept = std::size_t(64) << 10;
    // Characters of the whole result the model sees at its end, after the head.
    static constexpr std::size_t kTailShown = 2000;

    CommandOutput();
    ~CommandOutput();
    CommandOutput(const CommandOutput&) = delete;
    CommandOutput& operator=(const CommandOutput&) = delete;

    // A piece of standard output (stream 0) or error (1), as it comes.
    void add(int stream, std::string_view piece);

    // The output as text (invalid UTF-8 replaced), with a count of the bytes left out in its
    // middle when there were more than its ends.
    std::string out_text() const;
    std::string err_text() const;
    bool cut() const { return out_.left_out() > 0 || err_.left_out() > 0; }
    // Bytes left out of both streams.
    std::uint64_t left_out() const { return out_.left_out() + err_.left_out(); }

    // What the model gets for `result`, the text made from the texts above (with the exit code,
    // say): unchanged when it is short and nothing was left out; otherwise its head, the notice of
    // what was left out and where more is kept, and its tail. `trailer` is the part of `result`
    // after the output, added to the result file.
    std::string for_model(const std::string& result, std::string_view trailer,
                          std::string_view tool_name);

  private:
    StreamEnds out_, err_;
    std::unique_ptr<ResultFileWriter> file_;
};

}  // namespace zv::tools
