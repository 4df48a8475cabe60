// Token estimates and role names of the chat records.
#include "llm/chat.hpp"

#include <cmath>
#include <limits>

namespace zv::llm {

// Names the chat roles and estimates tokens from byte lengths, a message's count being built on
// the estimate for plain text.
std::string_view role_name(ChatRole role) {
    switch (role) {
        case ChatRole::User:
            return "user";
        case ChatRole::Assistant:
            return "assistant";
        case ChatRole::System:
            return "system";
        case ChatRole::Tool:
            return "tool";
    }
    return "user";
}

std::uint64_t estimate_tokens(std::string_view text) {
    if (text.empty()) return 0;
    static constexpr std::string_view kMarkers[] = {"{",  "}",  "=>", "fn ", "//",
                                                    "/*", "->", "|>", "::",  ";\n"};
    // Counts distinct markers, not occurrences. With "{", "}" and "->" present, 70 bytes give 70 /
    // 3.5 = 20; with fewer than three markers, 70 / 4 rounds up to 18.
    int found = 0;
    for (auto m : kMarkers)
        if (text.find(m) != std::string_view::npos) ++found;
    const double divisor = found >= 3 ? 3.5 : 4.0;
    const double v = std::ceil(static_cast<double>(text.size()) / divisor);
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::uint64_t ChatMessage::estimate_tokens() const {
    std::uint64_t n = llm::estimate_tokens(content);
    if (tool_calls)
        for (const auto& c : *tool_calls) n += llm::estimate_tokens(c.function.arguments);
    // The 4 is added per message, so even an empty one counts; of a call, only the arguments do.
    return n + 4;
}

}  // namespace zv::llm
