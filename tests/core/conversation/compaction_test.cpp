// Where a major GC may cut a history: every cut of every kind of history leaves a conversation
// that both wire formats accept, keeps the newest messages and the running turn's prompt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/conversation/history.hpp"
#include "llm/anthropic_wire.hpp"
#include "llm/openai_wire.hpp"
#include "support/fake_chat_service.hpp"

namespace zv::core {
namespace {

using llm::ChatMessage;
using llm::ChatRole;

// Builds an assistant message with empty text and one call per id. Name and arguments are the same
// throughout, because pairing calls with results depends on the ids alone.
ChatMessage calls(std::vector<std::string> ids) {
    auto m = ChatMessage::assistant("");
    std::vector<types::ToolCall> list;
    for (auto& id : ids) {
        types::ToolCall c;
        c.id = id;
        c.function.name = "read_file";
        c.function.arguments = R"({"path":"a"})";
        list.push_back(c);
    }
    m.tool_calls = list;
    return m;
}

// A finished turn: prompt, `rounds` tool rounds (two calls each), answer; optional notices
// between rounds.
void add_turn(std::vector<ChatMessage>& h, int& id, int rounds, bool notices) {
    h.push_back(ChatMessage::user("prompt " + std::to_string(id)));
    for (int r = 0; r < rounds; ++r) {
        // A notice goes only before the second and later rounds, so it stands between one round's
        // results and the next round's calls and never separates a call from its results.
        if (notices && r > 0) h.push_back(ChatMessage::system("🔔 Background job `job-1` done"));
        // The caller's counter moves on by two per round, so ids stay distinct across turns that
        // share it: from id 4 the round uses c4 and c5 and leaves 6. A turn without rounds leaves
        // it alone, so the next prompt repeats the same text.
        auto a = "c" + std::to_string(id++), b = "c" + std::to_string(id++);
        h.push_back(calls({a, b}));
        h.push_back(ChatMessage::tool(a, "line\nline"));
        h.push_back(ChatMessage::tool(b, "x"));
    }
    h.push_back(ChatMessage::assistant("answer"));
}

// The OpenAI form, read back as the service reads it.
std::vector<std::string> openai_problems(const std::vector<ChatMessage>& h) {
    llm::ChatRequest r;
    r.model = "m";
    r.system_prompt = "system";
    r.messages = h;
    auto body = llm::openai::write_request(r);
    EXPECT_TRUE(body.ok());
    auto j = nlohmann::json::parse(*body);
    std::vector<test::WireMessage> wire;
    for (const auto& m : j["messages"]) {
        test::WireMessage w{m["role"], m["content"], m.value("tool_call_id", ""), {}};
        if (m.contains("tool_calls"))
            for (const auto& c : m["tool_calls"])
                w.tool_calls.push_back(
                    {c["id"], c["function"]["name"], c["function"]["arguments"]});
        wire.push_back(std::move(w));
    }
    return test::FakeChatService::check_conversation(wire);
}

// The Anthropic form: the first message is a user one, every tool_use is answered in the next
// (user) message and no tool_result lacks its tool_use.
std::vector<std::string> anthropic_problems(const std::vector<ChatMessage>& h) {
    llm::ChatRequest r;
    r.model = "m";
    r.messages = h;
    auto body = llm::anthropic::write_request(r);
    EXPECT_TRUE(body.ok());
    auto j = nlohmann::json::parse(*body);
    std::vector<std::string> out;
    const auto& ms = j["messages"];
    if (ms.empty() || ms[0]["role"] != "user")
        out.emplace_back("does not begin with a user message");
    for (std::size_t i = 0; i < ms.size(); ++i) {
        std::set<std::string> uses, results;
        if (ms[i]["content"].is_array())
            for (const auto& b : ms[i]["content"])
                if (b["type"] == "tool_use") uses.insert(b["id"].get<std::string>());
        // For the last message there is no next one, so `results` stays empty and a call in it is
        // reported as unanswered.
        if (i + 1 < ms.size() && ms[i + 1]["content"].is_array())
            for (const auto& b : ms[i + 1]["content"])
                if (b["type"] == "tool_result") results.insert(b["tool_use_id"].get<std::string>());
        // The comparison works both ways: calls c0 and c1 followed by a result for c0 alone are a
        // problem, and so is a result whose id was not called in the message just before it.
        if (uses != results && !(uses.empty() && results.empty()))
            out.push_back("message " + std::to_string(i) + ": calls and results differ");
    }
    // The loop compares results only with the message before them, and message 0 has none, so its
    // results are checked here.
    if (!ms.empty() && ms[0]["content"].is_array())
        for (const auto& b : ms[0]["content"])
            if (b["type"] == "tool_result") out.emplace_back("a result opens the conversation");
    return out;
}

// Each history is first checked whole, then cut afresh for each value of `keep`. The four shapes
// differ in where calls, notices and the running prompt lie relative to a possible cut.
TEST(MajorGcCut, EveryCutLeavesAValidConversationInBothWireFormats) {
    struct History {
        std::string name;
        std::vector<ChatMessage> messages;
        std::optional<std::size_t> running;  // the running turn's prompt
    };
    std::vector<History> histories;
    {
        int id = 0;
        History h{"finished turns with tool rounds", {}, {}};
        // Rounds run 0, 1, 2, 0, 1, which gives turns of 2, 5, 8, 2 and 5 messages, so the running
        // prompt lands at index 22.
        for (int t = 0; t < 5; ++t) add_turn(h.messages, id, t % 3, false);
        h.running = h.messages.size();
        h.messages.push_back(ChatMessage::user("running prompt"));
        histories.push_back(h);

        History n{"with notices", {}, {}};
        for (int t = 0; t < 4; ++t) add_turn(n.messages, id, 3, true);
        histories.push_back(n);

        History r{
            "resumed session", {ChatMessage::system("[Resuming previous conversation.]")}, {}};
        for (int t = 0; t < 6; ++t) {
            r.messages.push_back(ChatMessage::user("u"));
            r.messages.push_back(ChatMessage::assistant("a"));
        }
        r.running = r.messages.size();
        r.messages.push_back(ChatMessage::user("now"));
        histories.push_back(r);

        History one{"one long running turn", {}, {}};
        add_turn(one.messages, id, 2, false);
        one.running = one.messages.size();
        one.messages.push_back(ChatMessage::user("long task"));
        for (int k = 0; k < 12; ++k) {
            // Notices come before rounds 3, 7 and 11. The 12 rounds put 27 messages after the
            // prompt, so for small `keep` it lies far outside the newest messages and only the
            // `running` argument marks it as one to retain.
            if (k % 4 == 3) one.messages.push_back(ChatMessage::system("⏳ still running"));
            auto a = "c" + std::to_string(id++);
            one.messages.push_back(calls({a}));
            one.messages.push_back(ChatMessage::tool(a, "r"));
        }
        histories.push_back(one);
    }
    for (const auto& h : histories) {
        // If the uncut history were already invalid, a later failure would say nothing about the
        // cut.
        ASSERT_TRUE(openai_problems(h.messages).empty()) << h.name;
        // The last value is one more than the history holds, so asking for more than there is gets
        // covered too.
        for (std::size_t keep = 2; keep <= h.messages.size() + 1; keep += 1) {
            auto history = h.messages;
            auto cut = plan_major_gc(history, keep, h.running);
            auto removed = apply_gc_cut(history, cut);
            const auto label = h.name + ", keep " + std::to_string(keep);
            EXPECT_EQ(removed.size() + history.size(), h.messages.size()) << label;
            // A cut may keep more than asked, since a call must stay with its results, but not
            // fewer. With 23 messages and `keep` 24 the bound is 23, so nothing may be removed.
            EXPECT_GE(history.size(), std::min(keep, h.messages.size())) << label;
            // The newest messages are the same ones.
            EXPECT_EQ(history.back().content, h.messages.back().content) << label;
            auto o = openai_problems(history);
            EXPECT_TRUE(o.empty()) << label << ": " << (o.empty() ? "" : o.front());
            auto a = anthropic_problems(history);
            EXPECT_TRUE(a.empty()) << label << ": " << (a.empty() ? "" : a.front());
            if (h.running) {
                // Found by text and role because the cut shifts indices; each running prompt's
                // text is used once in its history.
                bool kept = std::any_of(history.begin(), history.end(), [&](const auto& m) {
                    return m.content == h.messages[*h.running].content && m.role == ChatRole::User;
                });
                EXPECT_TRUE(kept) << label << ": the running prompt was removed";
            }
        }
    }
}

// The engine's history keeps every message's estimate: after each kind of change it holds the
// same messages as a plain list changed the same way, and its sum is what counting afresh gives.
// A request given the history at any step (shared, not copied) keeps that step's messages
// through every later change, and writes the same bytes as one given a plain copy.
TEST(ChatHistory, EstimatesFollowEveryChange) {
    auto afresh = [](const std::vector<ChatMessage>& h) {
        std::uint64_t t = 0;
        for (const auto& m : h) t += m.estimate_tokens();
        return t;
    };
    auto same = [&](const ChatHistory& kept, const std::vector<ChatMessage>& plain,
                    const std::string& step) {
        ASSERT_EQ(kept.size(), plain.size()) << step;
        for (std::size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(kept[i].content, plain[i].content) << step << " #" << i;
            EXPECT_EQ(kept.tokens_at(i), plain[i].estimate_tokens()) << step << " #" << i;
        }
        EXPECT_EQ(kept.tokens(), afresh(plain)) << step;
    };
    struct Held {
        std::string step;
        llm::ChatRequest shared;
        std::vector<ChatMessage> copy;
    };
    std::vector<Held> held;
    auto hold = [&](const ChatHistory& kept, const std::string& step) {
        Held h{step, {}, kept.messages()};
        h.shared.model = "m";
        // The request takes the shared form while `copy` is an independent vector from the same
        // moment, so a later change that leaked into the request would show as a difference.
        h.shared.messages = kept.shared();
        held.push_back(std::move(h));
    };
    std::string long_result;
    for (int i = 0; i < 40; ++i) long_result += "fn next(&mut self) -> Option<Token> { x };\n";
    std::vector<ChatMessage> plain;
    int id = 0;
    for (int t = 0; t < 4; ++t) add_turn(plain, id, 2, t % 2 == 1);
    plain.push_back(ChatMessage::tool("c1", long_result));  // a second result of one call
    plain.push_back(ChatMessage::tool("gone", long_result));
    plain.push_back(ChatMessage::user("running prompt"));
    plain.push_back(calls({"c90"}));
    plain.push_back(ChatMessage::tool("c90", long_result));
    ChatHistory kept;
    for (const auto& m : plain) kept.push_back(m);
    same(kept, plain, "built");
    hold(kept, "built");

    run_minor_gc(plain, 1);
    run_minor_gc(kept, 1);
    same(kept, plain, "minor GC");
    hold(kept, "minor GC");
    // Fourth from the end is the result for `gone`, ahead of the running prompt, its call and that
    // call's result.
    EXPECT_NE(kept[kept.size() - 4].content, long_result);  // shortened: it is old
    EXPECT_EQ(kept.back().content, long_result);            // young: kept whole

    EXPECT_EQ(drop_orphan_tool_results(kept), drop_orphan_tool_results(plain));
    same(kept, plain, "orphans dropped");
    hold(kept, "orphans dropped");
    EXPECT_EQ(drop_orphan_tool_results(kept), 0u);

    kept.edit_back([](ChatMessage& m) { m.content += " { more } => done;\n"; });
    plain.back().content += " { more } => done;\n";
    same(kept, plain, "edited");
    hold(kept, "edited");

    // Worked out after the orphans are dropped, because that shifts indices. The last three
    // messages are the running prompt, its call and its result, so this is the prompt's index.
    const auto running = plain.size() - 3;
    auto cut = plan_major_gc(kept, 3, running);
    EXPECT_EQ(plan_major_gc(plain, 3, running).removed(), cut.removed());
    auto removed = apply_gc_cut(plain, cut);
    // The two overloads return different things: the removed messages for a plain list, only their
    // number for a `ChatHistory`.
    EXPECT_EQ(apply_gc_cut(kept, cut), removed.size());
    same(kept, plain, "cut");
    hold(kept, "cut");

    kept.clear();
    EXPECT_EQ(kept.tokens(), 0u);
    ChatHistory whole(plain);
    same(whole, plain, "built whole");

    // Checked only now, after the edit, the cut and the clear, so that each held request has been
    // through all the changes made after it was taken.
    for (const auto& h : held) {
        ASSERT_EQ(h.shared.messages.size(), h.copy.size()) << h.step;
        for (std::size_t i = 0; i < h.copy.size(); ++i)
            EXPECT_EQ(h.shared.messages[i].content, h.copy[i].content) << h.step << " #" << i;
        auto plain_request = h.shared;
        plain_request.messages = h.copy;
        EXPECT_EQ(*llm::openai::write_request(h.shared), *llm::openai::write_request(plain_request))
            << h.step;
        EXPECT_EQ(*llm::anthropic::write_request(h.shared),
                  *llm::anthropic::write_request(plain_request))
            << h.step;
    }
}

// The long text is 199 + 2 + 4 = 205 bytes, because `é` takes two in UTF-8. A limit of 200 falls
// in the middle of it, so the cut moves back to 199, and the reported length counts the bytes of
// the whole text.
TEST(MajorGcCut, TranscriptLinesCutOnCharacterBoundaries) {
    std::vector<ChatMessage> m = {ChatMessage::user("short"),
                                  ChatMessage::assistant(std::string(199, 'a') + "é" + "tail")};
    auto text = transcript_lines(m.data(), m.data() + m.size(), 200);
    EXPECT_EQ(text, "[user] short\n\n[assistant] " + std::string(199, 'a') + "... (205 chars)");
}

TEST(AnthropicRequest, CarriesHistorySystemMessagesInItsSystemText) {
    llm::ChatRequest r;
    r.model = "m";
    r.system_prompt = "base";
    r.messages = {ChatMessage::system("[Resuming]"), ChatMessage::user("hi"),
                  ChatMessage::system("🔔 job done")};
    auto j = nlohmann::json::parse(*llm::anthropic::write_request(r));
    // System messages leave the message list and follow the base prompt as blocks of their own, in
    // history order, so only the user message remains in `messages`. This is how a resumed history
    // that starts with a system message can still open with a user one.
    ASSERT_EQ(j["system"].size(), 3u);
    EXPECT_EQ(j["system"][1]["text"], "[Resuming]");
    EXPECT_EQ(j["system"][2]["text"], "🔔 job done");
    ASSERT_EQ(j["messages"].size(), 1u);
}

}  // namespace
}  // namespace zv::core
