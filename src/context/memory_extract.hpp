// What a finished turn leaves behind as a memory: the decision whether it is worth keeping, its
// summary line, its type, and the whole exchange as a JSON document for later synthesis.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "context/domain.hpp"

namespace zv::context {

struct ExtractedMemory {
    std::string summary;
    std::string full_content;  // one line of JSON
    persistence::MemoryType memory_type = persistence::MemoryType::General;
    Domain domain = Domain::Coding;
};

// Nothing for small talk (Daily) or an uncertain classification (below 0.4).
std::optional<ExtractedMemory> extract_memory(std::string_view prompt,
                                              const std::optional<std::string>& answer,
                                              const ClassificationResult& classification);

// JSON string body: \t \n \r \" \\ escaped; other C0 controls and U+007F..U+009F dropped; no \u.
std::string escape_json_text(std::string_view text);

// The escaped text cut to at most `max_bytes` (with "..." when cut, so 497 bytes plus the dots
// for 500): the cut never splits a character or an escape pair, so the result stays a valid JSON
// string body.
std::string cut_escaped(std::string_view escaped, std::size_t max_bytes);

}  // namespace zv::context
