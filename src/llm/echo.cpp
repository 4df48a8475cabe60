// The echo provider's fixed reply.
#include "llm/echo.hpp"

namespace zv::llm {

CreateResult EchoProvider::create_message(ChatRequest request, CancelFlag) const {
    std::string reply = "You said: ";
    if (!request.messages.empty()) reply += request.messages.back().content;
    if (!why_.empty())
        reply += "\n\n_The offline echo answers: " + why_ + "_";
    // Names the variable this program actually reads for its key, so following the hint works.
    else
        reply +=
            "\n\n_This is a Phase 1 placeholder \xE2\x80\x94 the engine is not yet connected. "
            "Set ZORVINTA_API_KEY to enable AI responses._";
    std::vector<StreamEvent> events;
    events.emplace_back(TextDelta{std::move(reply)});
    events.emplace_back(Done{});
    return std::unique_ptr<ChatStream>(std::make_unique<FixedChatStream>(std::move(events)));
}

}  // namespace zv::llm
