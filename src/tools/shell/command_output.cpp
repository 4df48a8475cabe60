// A command's output held to its ends: a head filled first, a ring for the tail, a count of all.
#include "tools/shell/command_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "runtime/utf8.hpp"
#include "tools/tool_result_persistence.hpp"

namespace zv::tools {

namespace {

// Collects a command's two output streams in bounded memory and builds the text shown to the
// model. Pieces go through CommandOutput::add into a StreamEnds per stream, which fills the head
// first and then overwrites a ring, so the bytes in between survive as a count. out_text and
// err_text join the ends around a gap marker; for_model later searches the result for that same
// marker to correct its byte count. It also closes the result file, so it belongs after the last
// add.
bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// `s` without a character cut at its end.
std::string_view whole_chars_at_end(std::string_view s) {
    // A cut character leaves at most 3 of its bytes, so looking further back is pointless. For E2
    // 82, the first step sees a continuation byte, the second finds a lead of length 3 with 2
    // bytes present, and both are removed.
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        auto c = static_cast<unsigned char>(s[s.size() - back]);
        if (c < 0x80) break;
        if (c >= 0xC0) {
            std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (len > back) s.remove_suffix(back);
            break;
        }
    }
    return s;
}

// `s` without a character cut at its start.
std::string_view whole_chars_at_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && i < 3 && is_continuation_byte(s[i])) ++i;
    return s.substr(i);
}

// for_model rebuilds this text to find it in the result, so both uses must go through this
// function.
std::string gap_marker(std::uint64_t bytes) {
    return fmt::format("\n\n[... {} bytes left out here ...]\n\n", bytes);
}

std::string ends_text(const StreamEnds& s) {
    // With no gap, the ends are joined before decoding, so a character split between head and tail
    // stays whole.
    if (s.left_out() == 0) return to_valid_utf8(s.head() + s.tail());
    std::string tail = s.tail();
    return to_valid_utf8(whole_chars_at_end(s.head())) + gap_marker(s.left_out()) +
           to_valid_utf8(whole_chars_at_start(tail));
}

std::size_t marker_count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The last characters of `s`, at most `chars` of them.
std::string_view utf8_last_chars(std::string_view s, std::size_t chars) {
    std::size_t i = s.size(), count = 0;
    while (i > 0 && count < chars) {
        // Steps back to a lead byte, so each turn takes one whole character.
        --i;
        while (i > 0 && is_continuation_byte(s[i])) --i;
        ++count;
    }
    return s.substr(i);
}

}  // namespace

void StreamEnds::add(std::string_view piece) {
    total_ += piece.size();
    if (head_.size() < head_limit_) {
        std::size_t take = std::min(head_limit_ - head_.size(), piece.size());
        head_.append(piece.substr(0, take));
        piece.remove_prefix(take);
    }
    // Returning on a zero limit also avoids the modulo by zero below; such bytes are still counted
    // in total_.
    if (piece.empty() || tail_limit_ == 0) return;
    // The piece alone fills the tail, so its last bytes replace the ring and the oldest is at 0
    // again.
    if (piece.size() >= tail_limit_) {
        ring_.assign(piece.substr(piece.size() - tail_limit_));
        at_ = 0;
        return;
    }
    while (!piece.empty()) {
        if (ring_.size() < tail_limit_) {
            std::size_t n = std::min(tail_limit_ - ring_.size(), piece.size());
            ring_.append(piece.substr(0, n));
            piece.remove_prefix(n);
            continue;
        }
        // A full ring is overwritten from its oldest byte. With a limit of 4 and "abcd", adding
        // "ef" gives "efcd" and at_ 2, which tail() unrolls to "cdef".
        std::size_t n = std::min(tail_limit_ - at_, piece.size());
        std::memcpy(ring_.data() + at_, piece.data(), n);
        at_ = (at_ + n) % tail_limit_;
        piece.remove_prefix(n);
    }
}

std::string StreamEnds::tail() const {
    if (at_ == 0) return ring_;
    return ring_.substr(at_) + ring_.substr(0, at_);
}

CommandOutput::CommandOutput() : out_(kKept, kKept), err_(kKept, kKept) {}
CommandOutput::~CommandOutput() = default;

void CommandOutput::add(int stream, std::string_view piece) {
    if (stream != 0) {
        err_.add(piece);
        return;
    }
    // Past its head, standard output also goes to the result file, from its first byte.
    if (!file_ && out_.total() + piece.size() > kKept) {
        // Up to now the total was within kKept, so the head still holds every byte. It must be
        // written before this piece: with 65,000 bytes held and 1,000 arriving, 66,000 passes
        // 65,536 and the file gets both in order.
        file_ = std::make_unique<ResultFileWriter>();
        file_->write(out_.head());
    }
    if (file_) file_->write(piece);
    out_.add(piece);
}

std::string CommandOutput::out_text() const {
    return ends_text(out_);
}

std::string CommandOutput::err_text() const {
    return ends_text(err_);
}

std::string CommandOutput::for_model(const std::string& result, std::string_view trailer,
                                     std::string_view tool_name) {
    if (result.size() <= RESULT_PERSIST_LIMIT && !cut()) return result;
    std::string file, why;
    // What the file holds when it is not the whole output: said in the notice, never called full.
    std::string partial;
    if (file_) {
        file_->write(trailer);
        file = file_->finish();
        why = file_->error();
        if (file_->dropped_bytes() > 0)
            partial = fmt::format("the first {} MiB of its output", RESULT_FILE_LIMIT >> 20);
        if (err_.left_out() > 0)
            partial += std::string(partial.empty() ? "" : " and ") + "the ends of its error output";
    } else {
        // Without file_, standard output fitted in its head, so a cut here comes from standard
        // error.
        if (cut()) partial = "the ends of its output";
        ResultFileWriter whole;
        whole.write(result);
        file = whole.finish();
        why = whole.error();
    }
    std::string_view all = result;
    std::string_view head = utf8_head(all, RESULT_PERSIST_LIMIT);
    std::string_view rest = all.substr(head.size());
    // Taken from what follows the head, so the two never overlap; it is empty when the head
    // already covers the whole result.
    std::string_view tail = utf8_last_chars(rest, kTailShown);
    // The bytes between what is shown: of the result, less the gap notices in it, and of the
    // output the gaps stand for.
    std::uint64_t left = rest.size() - tail.size() + left_out();
    for (const auto* s : {&out_, &err_})
        if (s->left_out() > 0) {
            auto marker = gap_marker(s->left_out());
            // With 10,000 bytes after the head, 2,000 of them shown and 5,000 left out of one
            // stream, left is 13,000; one 38-byte marker makes it 12,962. The min keeps the
            // unsigned value from wrapping.
            left -= std::min<std::uint64_t>(left, marker_count(all, marker) * marker.size());
        }
    std::string out(head);
    out += fmt::format("\n\n[... {} output truncated at {} characters: {} bytes left out",
                       tool_name, RESULT_PERSIST_LIMIT, left);
    if (!tail.empty()) {
        std::size_t chars = 0;
        for (char c : tail) chars += !is_continuation_byte(c);
        out += fmt::format(", the last {} characters follow", chars);
    }
    // An empty name means that the file could not be kept, and `why` then gives the reason.
    if (file.empty())
        out += " (failed to persist to temp file: " + why + ")]";
    else if (!partial.empty())
        out += ". Only part of it was kept: " + partial + ", saved to: " + file + "]";
    else
        out += ". Full result saved to: " + file + "]";
    if (!tail.empty()) {
        out += "\n\n";
        out += tail;
    }
    return out;
}

}  // namespace zv::tools
