// The shared fake chat service as the OpenAI-compatible provider meets it: kinds told apart by
// their prompts, streamed and whole answers, its three faults, and the conversation checks.
#include "support/fake_chat_service.hpp"

#include <gtest/gtest.h>

#include "llm/openai.hpp"
#include "provider_test_util.hpp"

namespace zv::llm::test {
namespace {

using zv::test::ChatAnswer;
using zv::test::FakeChatService;
using zv::test::WireMessage;
namespace kind = zv::test::chat_kind;

// Only the address is taken from the service, so the service must outlive the use of the provider.
// The idle limit of 20 seconds is longer than the 10 the stall test may wait, so there the cancel
// comes first.
std::shared_ptr<OpenAiProvider> provider_for(const FakeChatService& svc) {
    auto p = std::make_shared<OpenAiProvider>(http(), "sk-test", "gpt-4o", svc.base_url());
    p->idle_timeout = std::chrono::seconds(20);
    return p;
}

// Has no system prompt, so the service can tell the kind only from the user message. The token
// limit and the thinking switch are read back from the recorded call.
ChatRequest background(std::string prompt) {
    ChatRequest r;
    r.model = "gpt-4o";
    r.messages.push_back(ChatMessage::user(std::move(prompt)));
    r.stream = false;
    r.disable_thinking = true;
    r.max_tokens = 2048;
    return r;
}

// Skips errors and items that are not text without a word, so a test that cares about failures has
// to look at the items itself.
std::string text_of(std::vector<StreamItem> items) {
    std::string out;
    for (auto& i : items)
        if (i.ok())
            if (auto* t = std::get_if<TextDelta>(&*i)) out += t->text;
    return out;
}

TEST(FakeChatService, TellsKindsByPromptAndAnswersEachWithItsDefault) {
    FakeChatService svc;
    // A kind the service does not know by itself is added with a rule on how the prompt starts,
    // then given a standing answer.
    svc.add_kind("profile", FakeChatService::prompt_starts_with("Synthesize the user profile"));
    svc.set_answer("profile", ChatAnswer::reply("profile text"));
    auto p = provider_for(svc);

    struct Row {
        std::string prompt;
        std::string kind;
        std::string answer_start;
    };
    std::vector<Row> rows = {
        {"You are a conversation compressor. Analyze…\n---\n[user] hi", kind::Compression, "[{"},
        {"You are a conversation summarizer. Summarize…", kind::TurnSummary, "{\"domain\""},
        {"Web page content:\n\npage", kind::WebSummary, "Summary of the page."},
        {"Generate a project introduction based on …", kind::Introduction, "A small test"},
        {"Synthesize the user profile from these memories", "profile", "profile text"},
    };
    for (const auto& row : rows) {
        auto s = p->create_message(background(row.prompt), CancelFlag());
        ASSERT_TRUE(s.ok()) << row.kind;
        // Searching backwards from position 0 can match only at 0, so this is a test for a prefix.
        EXPECT_EQ(text_of(read_all(**s)).rfind(row.answer_start, 0), 0u) << row.kind;
    }
    // Here the system prompt decides the kind; the user message is an ordinary request that would
    // not reveal it.
    auto classify = background("Fix the failing parser test");
    classify.system_prompt = "You are a domain classifier for a coding assistant.";
    ASSERT_TRUE(p->create_message(classify, CancelFlag()).ok());

    auto calls = svc.calls();
    // One call per row and the classification last. The count is asserted first because the loop
    // below indexes the calls, which are recorded in the order they were made.
    ASSERT_EQ(calls.size(), rows.size() + 1);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(calls[i].kind, rows[i].kind);
    EXPECT_EQ(calls.back().kind, kind::Classification);
    EXPECT_FALSE(calls.front().stream);
    EXPECT_TRUE(calls.front().thinking_disabled);
    EXPECT_EQ(calls.front().max_tokens, 2048u);
    EXPECT_TRUE(svc.problems().empty());
}

TEST(FakeChatService, StreamsTextToolCallsAndUsageForATurn) {
    FakeChatService svc;
    svc.push_turn(ChatAnswer::calls(
        {{"c1", "read_file", R"({"path":"a.txt"})"}, {"c2", "ls", R"({"path":"."})"}},
        "Let me look."));
    auto p = provider_for(svc);
    ChatRequest r;
    r.model = "gpt-4o";
    r.system_prompt = "system";
    r.messages.push_back(ChatMessage::user("look around"));
    // Offers read_file only, though the scripted answer also calls ls: the service plays its
    // script as given, and the recorded tool names come from the request.
    r.tools = std::vector<ToolDefinition>{{"read_file", "reads", nlohmann::json::object()}};
    auto s = p->create_message(r, CancelFlag());
    ASSERT_TRUE(s.ok());
    auto items = read_all(**s);
    std::string text;
    // Keyed by call index because arguments may arrive in pieces and two calls must not be mixed.
    std::map<std::uint64_t, std::string> args;
    bool usage = false;
    for (auto& i : items) {
        ASSERT_TRUE(i.ok());
        if (auto* t = std::get_if<TextDelta>(&*i)) text += t->text;
        if (auto* c = std::get_if<ToolCallDelta>(&*i)) args[c->index] += c->arguments;
        if (auto* u = std::get_if<Usage>(&*i)) usage = u->input_tokens > 0 && u->output_tokens > 0;
    }
    EXPECT_EQ(text, "Let me look.");
    EXPECT_EQ(args[0], R"({"path":"a.txt"})");
    EXPECT_EQ(args[1], R"({"path":"."})");
    EXPECT_TRUE(usage);
    ASSERT_EQ(svc.count(kind::Turn), 1u);
    auto call = svc.calls(kind::Turn).front();
    EXPECT_TRUE(call.stream);
    EXPECT_EQ(call.tool_names, std::vector<std::string>{"read_file"});
    EXPECT_EQ(call.last_user, "look around");
    // Unscripted turns get the default answer.
    auto again = p->create_message(r, CancelFlag());
    ASSERT_TRUE(again.ok());
    // The script held one turn and the first request used it up, so the same request now gets the
    // standing answer.
    EXPECT_EQ(text_of(read_all(**again)), "Done.");
}

TEST(FakeChatService, FailsStallsAndCutsAnyKind) {
    FakeChatService svc;
    auto p = provider_for(svc);
    const std::string prompt = "You are a conversation compressor. x";

    // A pushed answer serves a single call, so each step below pushes its own just before it.
    svc.push_answer(kind::Compression, ChatAnswer::http_error(503));
    auto failed = p->create_message(background(prompt), CancelFlag());
    ASSERT_FALSE(failed.ok());

    // A whole answer cut in half is an error; a streamed one keeps the text sent before the cut.
    svc.push_answer(kind::Compression, ChatAnswer::cut("partial"));
    EXPECT_FALSE(p->create_message(background(prompt), CancelFlag()).ok());
    svc.push_answer(kind::Compression, ChatAnswer::cut("partial"));
    auto streamed = background(prompt);
    streamed.stream = true;
    auto cut = p->create_message(streamed, CancelFlag());
    ASSERT_TRUE(cut.ok());
    auto items = read_all(**cut);
    EXPECT_EQ(text_of(items), "partial");
    // The missing Done is how a reader tells a cut stream from a finished one, as the text alone
    // looks complete.
    for (auto& i : items) {
        if (i.ok()) {
            EXPECT_FALSE(std::holds_alternative<Done>(*i));
        }
    }

    // A stall holds until the caller gives up.
    svc.push_answer(kind::Compression, ChatAnswer::stall());
    CancelFlag cancel;
    // Must be started first, because create_message blocks this thread during the stall. Waiting
    // until the service reports the stall makes sure the cancel hits a request under way and not
    // one still to be sent.
    std::thread stopper([&] {
        EXPECT_TRUE(svc.wait_stalled(1, std::chrono::seconds(10)));
        cancel.cancel();
    });
    auto stalled = p->create_message(background(prompt), cancel);
    // Joined before the assertion: a fatal failure returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    stopper.join();
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().kind, LlmError::Kind::Cancelled);
    // Four pushed answers and four recorded calls: the provider did not retry the 503, the cuts or
    // the stall by itself.
    EXPECT_EQ(svc.count(kind::Compression), 4u);
}

TEST(FakeChatService, ChecksEveryConversation) {
    auto user = [](std::string t) { return WireMessage{"user", std::move(t), {}, {}}; };
    auto sys = [](std::string t) { return WireMessage{"system", std::move(t), {}, {}}; };
    // Makes one assistant message with a call per id; all have valid arguments, so the rows differ
    // only in order and ids.
    auto asst = [](std::vector<std::string> ids) {
        WireMessage m{"assistant", "", {}, {}};
        for (auto& id : ids) m.tool_calls.push_back({id, "read_file", "{}"});
        return m;
    };
    auto tool = [](std::string id) { return WireMessage{"tool", "result", std::move(id), {}}; };

    struct Row {
        std::string name;
        std::vector<WireMessage> messages;
        std::size_t problems;
    };
    // Each number counts problems, not messages. One misplaced result can count twice: in "result
    // after another message" call a is still open when the user speaks, and its result then comes
    // too late. A repeated id is a problem even though both calls were answered. System messages
    // may stand at the start and the end.
    std::vector<Row> rows = {
        {"valid round", {sys("s"), user("u"), asst({"a", "b"}), tool("a"), tool("b"), sys("n")}, 0},
        {"starts with assistant", {sys("s"), asst({"a"}), tool("a"), user("u")}, 1},
        {"starts with a tool result", {tool("a"), user("u")}, 2},
        {"call without result", {user("u"), asst({"a", "b"}), tool("a")}, 1},
        {"result after another message", {user("u"), asst({"a"}), user("x"), tool("a")}, 2},
        {"duplicate id", {user("u"), asst({"a"}), tool("a"), asst({"a"}), tool("a")}, 1},
        {"empty", {}, 1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(FakeChatService::check_conversation(row.messages).size(), row.problems)
            << row.name;

    auto bad_args = asst({"a"});
    // The trailing comma makes this invalid JSON. The order and the ids are right, so the
    // arguments alone account for the one problem.
    bad_args.tool_calls[0].arguments = R"({"path":"a",})";
    EXPECT_EQ(FakeChatService::check_conversation({user("u"), bad_args, tool("a")}).size(), 1u);
}

}  // namespace
}  // namespace zv::llm::test
