// Long conversations end to end: the engine with the OpenAI-compatible provider against the fake
// chat service, the real tools on a temporary project and, where it matters, a real SQLite file.
// Compaction, turn summaries and tool-call repair as the model and the user meet them.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "core/background.hpp"
#include "core/engine.hpp"
#include "llm/openai.hpp"
#include "persistence/actor.hpp"
#include "persistence/sqlite.hpp"
#include "platform/http_client.hpp"
#include "support/fake_chat_service.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/files/read_file.hpp"
#include "types/agent_results.hpp"

namespace zv::core {
namespace {

namespace op = types::op;
namespace ev = types::ev;
namespace kind = zv::test::chat_kind;
using types::InteractionMode;
using zv::test::ChatAnswer;
using zv::test::FakeChatService;

std::shared_ptr<llm::OpenAiProvider> provider_for(const FakeChatService& chat) {
    return std::make_shared<llm::OpenAiProvider>(platform::HttpClient::create_default(), "sk-test",
                                                 "gpt-4o", chat.base_url());
}

std::uint64_t request_overhead();

// `window` is the room the history gets: each request also carries the system prompts and the
// tool schemas, which count towards the context window and its 80 % threshold, so the rig's
// window is larger by what keeps the history's share of the threshold at 80 % of `window`.
struct Rig {
    // `before_run` is done to the engine before its loop starts (on this thread, so never while
    // the loop reads the same state).
    explicit Rig(std::uint64_t window, std::function<void(EngineSetup&)> adjust = {},
                 bool exact_window = false, std::function<void(Engine&)> before_run = {},
                 std::size_t event_slots = 256)
        : events(event_slots) {
        project = tmp.path() / "project";
        std::filesystem::create_directories(project);
        EngineSetup s;
        s.op_rx = ops;
        s.event_tx = events;
        s.provider = provider_for(chat);
        s.secondary_provider = provider_for(chat);
        s.model = "gpt-4o";
        s.provider_name = "openai";
        s.context_window_override = exact_window ? window : window + request_overhead() * 5 / 4;
        s.workspace = project;
        s.config.data_dir = tmp.path() / "data";
        auto reg = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
        reg.register_tool(std::make_shared<tools::ReadFileTool>());
        s.registry = std::move(reg);
        s.timings.retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                  std::chrono::milliseconds(1)};
        if (adjust) adjust(s);
        engine = std::make_unique<Engine>(std::move(s));
        if (before_run) before_run(*engine);
        loop = std::jthread([this] { engine->run(); });
    }
    ~Rig() { stop(); }
    void stop() {
        if (!loop.joinable()) return;
        ops.send(op::Shutdown{});
        loop.join();
    }

    // Events up to TurnCompleted (approving every question); their kinds go to `kinds`.
    std::vector<types::EngineEvent> turn(const std::string& prompt,
                                         InteractionMode mode = InteractionMode::Yolo) {
        ops.send(op::SubmitPrompt{prompt, mode});
        return until_turn_end();
    }
    std::vector<types::EngineEvent> until_turn_end() {
        std::vector<types::EngineEvent> out;
        for (;;) {
            auto got = events.recv_for(std::chrono::seconds(30));
            if (!got.value) {
                ADD_FAILURE() << "no event within 30 s";
                return out;
            }
            if (std::holds_alternative<ev::ToolAwaitingApproval>(*got.value))
                ops.send(op::ApproveToolCalls{});
            bool end = std::holds_alternative<ev::TurnCompleted>(*got.value);
            out.push_back(std::move(*got.value));
            if (end) return out;
        }
    }
    template <class E>
    std::optional<E> next_of(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::milliseconds(0)) return std::nullopt;
            auto got = events.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
            if (!got.value) return std::nullopt;
            if (auto* e = std::get_if<E>(&*got.value)) return *e;
        }
    }

    zv::test::TempDir tmp;
    std::filesystem::path project;
    FakeChatService chat;
    Channel<types::EngineOp> ops{32};
    Channel<types::EngineEvent> events;
    std::unique_ptr<Engine> engine;
    std::jthread loop;
};

// Measured once, on a rig with room to spare.
std::uint64_t request_overhead() {
    static const std::uint64_t tokens = [] {
        Rig probe(1'000'000, {}, true);
        probe.turn("hello");
        probe.stop();
        return probe.engine->request_overhead_tokens;
    }();
    return tokens;
}

template <class E>
std::vector<E> all_of(const std::vector<types::EngineEvent>& evs) {
    std::vector<E> out;
    for (const auto& e : evs)
        if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
}

ChatAnswer read_call(const std::string& id, const std::string& path) {
    return ChatAnswer::calls(
        {{id, "read_file", nlohmann::json{{"path", path}, {"intent", "entire file"}}.dump()}});
}

void write_big_file(const std::filesystem::path& p, int lines) {
    std::ofstream f(p);
    for (int i = 0; i < lines; ++i) f << "line " << i << " of a long file with some text in it\n";
}

// Each turn reads a file of about 1,500 tokens twice: in a window of 3,000 the two newest
// results alone pass the threshold, so older turns must go by major GC.
void two_reads(Rig& rig, const std::string& tag) {
    rig.chat.push_turn(read_call(tag + "a", "big.txt"));
    rig.chat.push_turn(read_call(tag + "b", "big.txt"));
    rig.chat.push_turn(ChatAnswer::reply("Read it twice."));
}

TEST(Compaction, MinorThenMajorGcKeepEveryRequestValid) {
    Rig rig(3000);
    write_big_file(rig.project / "big.txt", 90);
    std::vector<types::EngineEvent> evs;
    for (int t = 0; t < 6; ++t) {
        two_reads(rig, "r" + std::to_string(t));
        auto got = rig.turn("read big.txt twice, turn " + std::to_string(t));
        evs.insert(evs.end(), got.begin(), got.end());
    }
    rig.stop();
    std::set<types::GcType> kinds;
    for (const auto& c : all_of<ev::ContextCompressed>(evs)) {
        kinds.insert(c.gc_type);
        EXPECT_LT(c.after_tokens, c.before_tokens);
    }
    EXPECT_EQ(kinds.size(), 2u);
    EXPECT_TRUE(rig.chat.problems().empty()) << rig.chat.problems().front();
    EXPECT_GT(rig.chat.count(kind::Compression), 0u);
    EXPECT_GT(rig.chat.count(kind::TurnSummary), 0u);
    ASSERT_TRUE(rig.engine->gc_memory.has_value());
    // Once turn summaries exist, the compressor merges them.
    bool merged = false;
    for (const auto& c : rig.chat.calls(kind::Compression))
        merged |=
            c.first_user.find("## Recent turn summaries (to be merged):") != std::string::npos;
    EXPECT_TRUE(merged);
    // Every compression and summary is a one-message request without tools.
    for (const auto& c : rig.chat.calls())
        if (c.kind != kind::Turn) {
            EXPECT_EQ(c.messages.size(), c.kind == kind::Classification ? 2u : 1u) << c.kind;
            EXPECT_TRUE(c.tool_names.empty());
            EXPECT_FALSE(c.stream);
        }
}

TEST(Compaction, FailedCompressionsKeepTheHistoryWhole) {
    struct Row {
        std::string name;
        ChatAnswer answer;
    };
    std::vector<Row> rows = {
        {"refused", ChatAnswer::http_error(400)}, {"cut off", ChatAnswer::cut()},
        {"empty array", ChatAnswer::reply("[]")}, {"blank", ChatAnswer::reply("   ")},
        {"stalled", ChatAnswer::stall()},
    };
    for (auto& row : rows) {
        Rig rig(3000, [](EngineSetup& s) {
            s.timings.compaction_timeout = std::chrono::milliseconds(300);
        });
        write_big_file(rig.project / "big.txt", 90);
        // No turn summaries: every summary fails.
        rig.chat.set_answer(kind::TurnSummary, ChatAnswer::http_error(500));
        rig.chat.set_answer(kind::Compression, row.answer);
        for (int t = 0; t < 3; ++t) {
            two_reads(rig, "c" + std::to_string(t));
            auto evs = rig.turn("turn " + std::to_string(t));
            for (const auto& c : all_of<ev::ContextCompressed>(evs))
                EXPECT_NE(c.gc_type, types::GcType::MajorGC) << row.name;
        }
        auto messages = rig.engine->messages.size();
        rig.chat.release_stalls();
        rig.stop();
        EXPECT_EQ(messages, 3u * 6u) << row.name;  // prompt, two rounds, answer per turn
        EXPECT_FALSE(rig.engine->gc_memory.has_value()) << row.name;
        EXPECT_GT(rig.chat.count(kind::Compression), 0u) << row.name;
        EXPECT_TRUE(rig.chat.problems().empty()) << row.name;
    }
}

// The major GC as a whole has its own bound: past it the compression is abandoned where it stands
// and the history stays whole.
TEST(Compaction, AMajorGcPastItsBoundIsAbandoned) {
    zv::test::LogCapture logs;
    Rig rig(3000, [](EngineSetup& s) {
        s.timings.compaction_timeout = std::chrono::seconds(20);
        s.timings.major_gc_timeout = std::chrono::seconds(1);
    });
    write_big_file(rig.project / "big.txt", 90);
    rig.chat.set_answer(kind::TurnSummary, ChatAnswer::http_error(500));
    rig.chat.set_answer(kind::Compression, ChatAnswer::stall());
    for (int t = 0; t < 3; ++t) {
        two_reads(rig, "c" + std::to_string(t));
        rig.turn("turn " + std::to_string(t));
    }
    rig.chat.release_stalls();
    rig.stop();
    EXPECT_TRUE(logs.has("Engine: major GC timed out after 1s, skipping compaction"))
        << logs.text();
    EXPECT_FALSE(logs.has("Engine: compact LLM call timed out"));
    EXPECT_FALSE(rig.engine->gc_memory.has_value());
}

TEST(Compaction, ProseStillCompactsAndCancelEndsTheTurn) {
    Rig rig(3000, [](EngineSetup& s) { s.timings.compaction_timeout = std::chrono::seconds(20); });
    write_big_file(rig.project / "big.txt", 90);
    rig.chat.set_answer(kind::TurnSummary, ChatAnswer::http_error(500));
    rig.chat.set_answer(kind::Compression, ChatAnswer::reply("We read a big file several times."));
    for (int t = 0; t < 3; ++t) {
        two_reads(rig, "c" + std::to_string(t));
        rig.turn("turn " + std::to_string(t));
    }
    ASSERT_TRUE(rig.engine->gc_memory.has_value());
    EXPECT_EQ(rig.engine->gc_memory->front().summary, "We read a big file several times.");

    // A compression that stalls: another command is answered busy, Cancel ends the turn.
    rig.chat.set_answer(kind::Compression, ChatAnswer::stall());
    two_reads(rig, "d");
    rig.ops.send(op::SubmitPrompt{"more", InteractionMode::Yolo});
    ASSERT_TRUE(rig.chat.wait_stalled(1, std::chrono::seconds(30)));
    auto turns_before = rig.chat.count(kind::Turn);
    rig.ops.send(op::ListModels{});
    auto busy = rig.next_of<ev::StatusUpdate>();
    while (busy && busy->message.find("busy") == std::string::npos)
        busy = rig.next_of<ev::StatusUpdate>();
    ASSERT_TRUE(busy);
    rig.ops.send(op::Cancel{});
    ASSERT_TRUE(rig.next_of<ev::TurnCompleted>());
    EXPECT_EQ(rig.chat.count(kind::Turn), turns_before);  // the model was not asked again
    rig.chat.release_stalls();
    rig.stop();
    EXPECT_TRUE(rig.chat.problems().empty());
}

// A window smaller than what every request carries anyway (system prompts, tool schemas): the
// gauge shows it full, the first compression frees next to nothing, and the turn goes on
// without spending more calls on compression.
TEST(Compaction, StopsForTheTurnWhenACompressionFreesNothing) {
    const auto overhead = request_overhead();
    ASSERT_GT(overhead, 4000u);
    Rig rig(4000, {}, true);
    write_big_file(rig.project / "small.txt", 10);
    for (int r = 0; r < 6; ++r) rig.chat.push_turn(read_call("s" + std::to_string(r), "small.txt"));
    rig.chat.push_turn(ChatAnswer::reply("Read it six times."));
    auto evs = rig.turn("read small.txt six times");
    EXPECT_EQ(rig.chat.count(kind::Turn), 7u);
    EXPECT_EQ(rig.chat.count(kind::Compression), 1u);
    auto gauge = all_of<ev::ContextMetrics>(evs);
    ASSERT_FALSE(gauge.empty());
    EXPECT_EQ(gauge.back().usage_pct, 100.0);
    EXPECT_FALSE(all_of<ev::TextDelta>(evs).empty());
    // The next turn may try again (a compression that frees the older turns lets the next
    // round try once more), and stops again before spending a call on every round.
    for (int r = 0; r < 3; ++r) rig.chat.push_turn(read_call("t" + std::to_string(r), "small.txt"));
    rig.chat.push_turn(ChatAnswer::reply("Again."));
    rig.turn("once more");
    const auto second_turn = rig.chat.count(kind::Compression) - 1;
    EXPECT_GE(second_turn, 1u);
    EXPECT_LT(second_turn, 4u);
    EXPECT_TRUE(rig.chat.problems().empty()) << rig.chat.problems().front();
}

// The gauge measures the whole request: with room to spare it still counts the system prompts
// and the tool schemas.
TEST(Compaction, TheGaugeCountsWhatEveryRequestCarries) {
    Rig rig(100000, {}, true);
    auto evs = rig.turn("hello");
    auto gauge = all_of<ev::ContextMetrics>(evs);
    ASSERT_FALSE(gauge.empty());
    const double floor = static_cast<double>(request_overhead()) / 100000.0 * 100.0;
    EXPECT_GE(gauge.back().usage_pct, floor);
    EXPECT_GT(floor, 5.0);
}

// A turn summary's answer is read whole, within a bound its size of answer sets, and Esc ends it
// as it ends the turn: a service that sends megabytes, or holds its body back, holds nothing.
TEST(TurnSummary, AnAnswerPastItsBoundOrEscEndsIt) {
    struct Row {
        const char* name;
        ChatAnswer answer;
        bool esc;
        const char* logged;
    };
    const Row rows[] = {
        {"5 MB", ChatAnswer::reply(std::string(5u << 20, 'x')), false, "response body exceeded"},
        {"held back, then Esc", ChatAnswer::stall(), true,
         "incremental summary failed: [compression cancelled]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        zv::test::LogCapture logs;
        Rig rig(100000,
                [](EngineSetup& s) { s.timings.summary_timeout = std::chrono::seconds(120); });
        rig.chat.push_answer(kind::TurnSummary, row.answer);
        rig.chat.push_turn(ChatAnswer::reply("first answer"));
        rig.turn("first question");
        if (row.esc) {
            ASSERT_TRUE(rig.chat.wait_stalled(1, std::chrono::seconds(30)));
            rig.ops.send(op::Cancel{});
        }
        for (int i = 0; i < 3000 && !logs.has(row.logged); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(logs.has(row.logged));
        rig.chat.release_stalls();
    }
}

TEST(TurnSummary, RunsBesideTheLoopWhileTheNextTurnGoesOn) {
    zv::test::LogCapture logs;
    Rig rig(100000, [](EngineSetup& s) { s.timings.summary_timeout = std::chrono::seconds(60); });
    rig.chat.push_answer(kind::TurnSummary, ChatAnswer::stall());
    rig.chat.push_turn(ChatAnswer::reply("first answer"));
    rig.chat.push_turn(ChatAnswer::reply("second answer"));
    rig.turn("first question");
    ASSERT_TRUE(rig.chat.wait_stalled(1, std::chrono::seconds(30)));
    // The next turn starts and ends while the first summary waits.
    auto evs = rig.turn("second question");
    auto texts = all_of<ev::TextDelta>(evs);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front().content, "second answer");
    EXPECT_EQ(rig.chat.count(kind::TurnSummary), 1u);
    // Once the first one ends (cut short here), the turns since are summarised. The service
    // leaves out the usage total, as some do: the summary is stored all the same.
    auto summary = FakeChatService::default_answer(kind::TurnSummary);
    summary.usage_without_total = true;
    rig.chat.push_answer(kind::TurnSummary, summary);
    // The rig's set-up ran an engine of its own that stored a summary too: count from here.
    auto stored = [&] {
        const std::string line = "Engine: incremental summary stored";
        auto text = logs.text();
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    const auto stored_before = stored();
    rig.chat.release_stalls();
    ASSERT_TRUE(rig.chat.wait_for(kind::TurnSummary, 2, std::chrono::seconds(30)));
    for (int i = 0; i < 3000 && stored() == stored_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rig.stop();
    ASSERT_EQ(rig.engine->turn_summaries.size(), 1u);
    EXPECT_EQ(rig.engine->turn_summaries[0].summary, "The turn was summarised.");
    auto second = rig.chat.calls(kind::TurnSummary)[1].first_user;
    EXPECT_NE(second.find("[user] second question\n\n[assistant] second answer"),
              std::string::npos);
    EXPECT_FALSE(logs.has("missing field"));
}

// A classification the service is slow to answer holds no turn: the turn's request goes out
// while it waits, with the keyword rules' reading; the model's reading, when it comes, is the
// tracked domain and the one the turn's memory is stored with. A turn that finds it still
// running asks for no second one and is remembered at once.
TEST(Classification, ASlowAnswerNeverHoldsTheTurn) {
    zv::test::TempDir dbdir;
    const auto db_path = dbdir.path() / "sessions.db";
    auto store = persistence::start_persistence(db_path);
    store.tx.send(persistence::msg::CreateSession{"s1", "/w", "m", "p", std::nullopt, "normal"});
    std::promise<void> go;
    auto released = go.get_future().share();
    {
        Rig rig(100000, [&](EngineSetup& s) {
            s.persist_tx = store.tx;
            s.session_id = "s1";
            s.timings.classifier_timeout = std::chrono::seconds(60);
        });
        rig.chat.set_responder(kind::Classification, [released](const zv::test::ChatCall&) {
            released.wait_for(std::chrono::seconds(60));
            return ChatAnswer::reply(R"({"domain":"Architecture","confidence":0.9})");
        });
        rig.chat.push_turn(ChatAnswer::reply("first answer"));
        rig.chat.push_turn(ChatAnswer::reply("second answer"));
        auto first = rig.turn("Please refactor the parser module");
        ASSERT_FALSE(all_of<ev::TextDelta>(first).empty());
        EXPECT_EQ(all_of<ev::TextDelta>(first).front().content, "first answer");
        // The turn's request was sent and answered while the classification waits.
        EXPECT_EQ(rig.chat.count(kind::Turn), 1u);
        EXPECT_EQ(rig.chat.count(kind::Classification), 1u);
        EXPECT_EQ(rig.chat.calls(kind::Turn).front().last_user,
                  "Please refactor the parser module");

        auto second = rig.turn("Please rename the lexer module");
        ASSERT_FALSE(all_of<ev::TextDelta>(second).empty());
        EXPECT_EQ(rig.chat.count(kind::Classification), 1u);

        go.set_value();
        auto memories = [&] {
            (void)persistence::ask(store.tx, persistence::msg::GetSessionTitle{"s1", {}},
                                   std::chrono::seconds(10));
            auto db = persistence::Db::open(db_path.string());
            auto st = (*db)->prepare(
                "SELECT summary || '|' || domain || '|' || memory_type FROM memories ORDER BY "
                "summary");
            std::vector<std::string> out;
            while (st->step() == persistence::Stmt::Step::Row) out.push_back(st->row().text(0));
            return out;
        };
        std::vector<std::string> stored;
        for (int i = 0; i < 3000 && (stored = memories()).size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(stored, (std::vector<std::string>{
                              "Please refactor the parser module|Architecture|Decision",
                              "Please rename the lexer module|Coding|General"}));
        rig.stop();
        // The answer of the first turn came after the second began: it is not the tracked one.
        EXPECT_EQ(rig.engine->current_domain, context::Domain::Coding);
    }
    store.tx.close();
    store.actor.join();
}

// A classification that answers after the user switched to another session: the turn's memory is
// filed under the session the turn ran in, and the late reading is not the tracked domain of the
// session switched to.
TEST(Classification, AnAnswerAfterASessionSwitchIsFiledUnderItsOwnSession) {
    zv::test::TempDir dbdir;
    const auto db_path = dbdir.path() / "sessions.db";
    auto store = persistence::start_persistence(db_path);
    for (const char* id : {"s1", "s2"})
        store.tx.send(persistence::msg::CreateSession{id, "/w", "m", "p", std::nullopt, "normal"});
    std::promise<void> go;
    auto released = go.get_future().share();
    {
        Rig rig(100000, [&](EngineSetup& s) {
            s.persist_tx = store.tx;
            s.session_id = "s1";
            s.timings.classifier_timeout = std::chrono::seconds(60);
        });
        rig.chat.set_responder(kind::Classification, [released](const zv::test::ChatCall&) {
            released.wait_for(std::chrono::seconds(60));
            return ChatAnswer::reply(R"({"domain":"Architecture","confidence":0.9})");
        });
        rig.chat.push_turn(ChatAnswer::reply("first answer"));
        rig.turn("Please refactor the parser module");
        rig.ops.send(op::EngineSessionSwitch{"s2"});
        auto switched = rig.next_of<ev::SessionSwitched>();
        ASSERT_TRUE(switched);
        EXPECT_EQ(switched->id, "s2");

        go.set_value();
        auto memories = [&] {
            (void)persistence::ask(store.tx, persistence::msg::GetSessionTitle{"s1", {}},
                                   std::chrono::seconds(10));
            auto db = persistence::Db::open(db_path.string());
            auto st = (*db)->prepare(
                "SELECT session_id || '|' || summary || '|' || domain FROM memories");
            std::vector<std::string> out;
            while (st->step() == persistence::Stmt::Step::Row) out.push_back(st->row().text(0));
            return out;
        };
        std::vector<std::string> stored;
        for (int i = 0; i < 3000 && (stored = memories()).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(stored,
                  (std::vector<std::string>{"s1|Please refactor the parser module|Architecture"}));
        rig.stop();
        EXPECT_EQ(rig.engine->session_id, "s2");
        EXPECT_NE(rig.engine->current_domain, context::Domain::Architecture);
    }
    store.tx.close();
    store.actor.join();
}

// An interface that lags behind a long answer: the event channel fills, and the deltas that find
// no room are sent with the next ones. Every byte of the answer arrives, in order, before the
// turn's end.
TEST(Streaming, NoTextIsLostWhileTheInterfaceLags) {
    Rig rig(1'000'000, {}, false, {}, 4);
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "piece " + std::to_string(i) + (i % 50 == 49 ? "\n" : " ");
    text += "STREAM-END";
    auto answer = ChatAnswer::reply(text);
    answer.text_piece = 10;
    answer.reasoning = "thinking first";
    rig.chat.push_turn(answer);
    rig.ops.send(op::SubmitPrompt{"a long answer please", InteractionMode::Yolo});
    // Nothing is read until the service has sent the whole answer: the channel overflows.
    ASSERT_TRUE(rig.chat.wait_for(kind::Turn, 1, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string got, thought;
    std::size_t deltas = 0;
    for (const auto& e : rig.until_turn_end()) {
        if (auto* d = std::get_if<ev::TextDelta>(&e)) {
            got += d->content;
            ++deltas;
        }
        if (auto* d = std::get_if<ev::ThinkingDelta>(&e)) thought += d->content;
    }
    EXPECT_EQ(got, text);
    EXPECT_EQ(thought, "thinking first");
    EXPECT_LT(deltas, text.size() / 10);  // some were merged, as the channel was full
}

TEST(Repair, EachKindOfBrokenCallAsTheModelGetsItBack) {
    Rig rig(100000);
    { std::ofstream(rig.project / "a.txt") << "alpha\n"; }
    const std::string bar = "\xEF\xBD\x9C";
    struct Row {
        std::string name;
        ChatAnswer answer;
        std::string result_has;  // in the tool result the model gets back
    };
    auto dsml = ChatAnswer::reply("<" + bar + "DSML" + bar + "invoke name=\"read_file\"><" + bar +
                                  "DSML" + bar + "parameter name=\"path\">a.txt</" + bar + "DSML" +
                                  bar + "parameter><" + bar + "DSML" + bar +
                                  "parameter name=\"intent\">entire file</" + bar + "DSML" + bar +
                                  "parameter></" + bar + "DSML" + bar + "invoke>");
    auto cut_read =
        ChatAnswer::calls({{"t1", "read_file", R"({"intent": "entire file", "path": "a.txt)"}});
    auto cut_write =
        ChatAnswer::calls({{"t2", "write_file", R"({"path": "out.txt", "content": "par)"}});
    auto json_in_text = ChatAnswer::reply(R"(```json
{"name": "write_file", "arguments": {"path": "scavenged.txt", "content": "x"}}
```)");
    std::vector<Row> rows = {
        {"DSML markup in the text", dsml, "alpha"},
        {"arguments cut inside a string, read-only", cut_read, "alpha"},
        {"arguments cut inside a string, a write", cut_write, "were cut off"},
        {"a write scavenged from fenced JSON asks first, even in Yolo", json_in_text,
         "User rejected"},
    };
    for (auto& row : rows) {
        rig.chat.push_turn(row.answer);
        rig.chat.push_turn(ChatAnswer::reply("ok"));
        rig.ops.send(op::SubmitPrompt{row.name, InteractionMode::Yolo});
        bool asked = false;
        std::vector<types::EngineEvent> evs;
        for (;;) {
            auto got = rig.events.recv_for(std::chrono::seconds(30));
            ASSERT_TRUE(got.value) << row.name;
            if (std::holds_alternative<ev::ToolAwaitingApproval>(*got.value)) {
                asked = true;
                rig.ops.send(op::RejectToolCalls{});
            }
            bool end = std::holds_alternative<ev::TurnCompleted>(*got.value);
            evs.push_back(std::move(*got.value));
            if (end) break;
        }
        EXPECT_EQ(asked, row.result_has == "User rejected") << row.name;
        auto reports = all_of<ev::RepairReport>(evs);
        ASSERT_EQ(reports.size(), 1u) << row.name;
        // What the model got back, in the next request.
        auto last = rig.chat.calls(kind::Turn).back();
        std::string tool_text;
        for (const auto& m : last.messages)
            if (m.role == "tool") tool_text = m.content;
        EXPECT_NE(tool_text.find(row.result_has), std::string::npos) << row.name << tool_text;
    }
    rig.stop();
    EXPECT_FALSE(std::filesystem::exists(rig.project / "out.txt"));
    EXPECT_FALSE(std::filesystem::exists(rig.project / "scavenged.txt"));
    EXPECT_TRUE(rig.chat.problems().empty()) << rig.chat.problems().front();
}

// Waits until the store holds an introduction of `id` written for `stack`.
bool wait_intro(const persistence::PersistTx& tx, const std::string& id, const std::string& stack) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        auto r = persistence::ask(tx, persistence::msg::GetProjectIntro{id, {}},
                                  std::chrono::seconds(10));
        if (r && r->ok() && r->value() && r->value()->tech_stack == stack) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ProjectIntro, WrittenBesideTheLoopAtMostOnceADayUnlessTheProjectChanged) {
    zv::test::TempDir dbdir;
    zv::test::LogCapture logs;
    auto store = persistence::start_persistence(dbdir.path() / "sessions.db");
    const auto proj = dbdir.path() / "demo";
    std::filesystem::create_directories(proj);
    { std::ofstream(proj / "Makefile") << "all:\n"; }
    { std::ofstream(proj / "package.json") << "{}"; }
    auto served = [](Rig& rig) {
        // Self-operations come before commands: once this is answered, they were handled.
        rig.ops.send(op::ListModels{});
        return rig.next_of<ev::ModelList>().has_value();
    };
    {
        Rig rig(100000, [&](EngineSetup& s) {
            s.persist_tx = store.tx;
            s.timings.intro_timeout = std::chrono::seconds(60);
        });
        rig.chat.push_answer(kind::Introduction, ChatAnswer::reply("  A build tool.\n"));
        rig.engine->self_op_tx.send(op::GenerateProjectIntro{"p1", "demo", proj.string()});
        ASSERT_TRUE(rig.chat.wait_for(kind::Introduction, 1, std::chrono::seconds(30)));
        auto call = rig.chat.calls(kind::Introduction).front();
        EXPECT_EQ(call.max_tokens, 512u);
        EXPECT_NE(call.first_user.find("Project Name: demo\nProject Path: " + proj.string() +
                                       "\nTech Stack (auto-detected): Node.js, C/C++\n"),
                  std::string::npos);
        EXPECT_NE(call.first_user.find("No typical questions available"), std::string::npos);
        ASSERT_TRUE(wait_intro(store.tx, "p1", "Node.js, C/C++"));

        // The same project again today: nothing is asked.
        rig.engine->self_op_tx.send(op::GenerateProjectIntro{"p1", "demo", proj.string()});
        ASSERT_TRUE(served(rig));
        EXPECT_EQ(rig.chat.count(kind::Introduction), 1u);
        // Its kind changed: written again.
        { std::ofstream(proj / "go.mod") << "module demo\n"; }
        rig.chat.push_answer(kind::Introduction, ChatAnswer::reply("A build tool in Go."));
        rig.engine->self_op_tx.send(op::GenerateProjectIntro{"p1", "demo", proj.string()});
        ASSERT_TRUE(wait_intro(store.tx, "p1", "Node.js, Go, C/C++"));
        EXPECT_EQ(rig.chat.count(kind::Introduction), 2u);

        // A slow introduction holds nobody: the next turn starts and ends while it waits.
        rig.chat.push_answer(kind::Introduction, ChatAnswer::stall());
        rig.engine->self_op_tx.send(op::GenerateProjectIntro{"p2", "other", ""});
        ASSERT_TRUE(rig.chat.wait_stalled(1, std::chrono::seconds(30)));
        rig.chat.push_turn(ChatAnswer::reply("answered"));
        auto evs = rig.turn("a question");
        ASSERT_FALSE(all_of<ev::TextDelta>(evs).empty());
        EXPECT_EQ(all_of<ev::TextDelta>(evs).front().content, "answered");
        // One at a time: another project's request meanwhile is not sent.
        rig.engine->self_op_tx.send(op::GenerateProjectIntro{"p3", "third", ""});
        ASSERT_TRUE(served(rig));
        EXPECT_EQ(rig.chat.count(kind::Introduction), 3u);
        // The loop's end stops the stalled call without waiting for its answer.
        rig.stop();
        rig.chat.release_stalls();
    }
    {
        // A later run finds today's introduction in the store and does not write it again.
        Rig again(100000, [&](EngineSetup& s) { s.persist_tx = store.tx; });
        again.engine->self_op_tx.send(op::GenerateProjectIntro{"p1", "demo", proj.string()});
        for (int i = 0; i < 3000 && !logs.has("today's introduction of project=demo is stored");
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(logs.has("ProjectIntro: today's introduction of project=demo is stored"));
        EXPECT_EQ(again.chat.count(kind::Introduction), 0u);
    }
    auto stored = persistence::ask(store.tx, persistence::msg::GetProjectIntro{"p1", {}},
                                   std::chrono::seconds(10));
    ASSERT_TRUE(stored && stored->ok() && stored->value());
    EXPECT_EQ(stored->value()->intro_text, "A build tool in Go.");
    EXPECT_EQ(stored->value()->tech_stack, "Node.js, Go, C/C++");
    EXPECT_EQ(stored->value()->project_phase, "unknown");
    EXPECT_FALSE(stored->value()->last_commit);
    auto other = persistence::ask(store.tx, persistence::msg::GetProjectIntro{"p2", {}},
                                  std::chrono::seconds(10));
    ASSERT_TRUE(other && other->ok());
    EXPECT_FALSE(other->value());
    store.tx.close();
    store.actor.join();

    // Without a store there is nothing to keep it in: no request at all.
    Rig bare(100000);
    bare.engine->self_op_tx.send(op::GenerateProjectIntro{"p3", "x", ""});
    bare.ops.send(op::ListModels{});
    ASSERT_TRUE(bare.next_of<ev::ModelList>());
    EXPECT_EQ(bare.chat.count(kind::Introduction), 0u);
}

TEST(Notices, FinishedJobsAreAnnouncedOnceAtTheNextRoundHead) {
    Rig rig(100000, [](EngineSetup& s) {
        s.agent_results = std::make_shared<types::SharedAgentResults>();
    });
    auto& jobs = *rig.engine->background->jobs;
    auto done = jobs.start_shell_job("make test", "tests");
    auto running = jobs.start_shell_job("sleep 100", "a long one");
    auto out = rig.tmp.path() / "job-out.txt";
    { std::ofstream(out) << std::string(501, 'o'); }
    jobs.set_output(done, tools::JobOutput{{out, 0},
                                           {rig.tmp.path() / "err", 0},
                                           "not given to the command: MY_KEY (it holds x)"});
    jobs.complete(done, 2);
    rig.engine->agent_results->with([](types::AgentResultStore& s) {
        auto n = s.take_number();
        s.start(n, "reviewer", "look");
        s.complete(n, "reviewer", "all good", true);
        return 0;
    });
    // A job that ends while no turn runs is announced at the first round head of the next one.
    rig.chat.push_turn(ChatAnswer::reply("noted"));
    auto evs = rig.turn("anything new?");
    auto notices = all_of<ev::BackgroundJobStatus>(evs);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].job_id, done);
    EXPECT_EQ(notices[0].icon, "⚠️");
    EXPECT_TRUE(notices[0].is_finished);
    EXPECT_NE(notices[0].message.find("🔔 Background job `" + done +
                                      "` Completed (exit code 2)\n- Command: make test\n- "
                                      "Status: ⚠️ Completed (exit code 2)\n- Duration: "),
              std::string::npos);
    EXPECT_NE(notices[0].message.find("\n- Output preview:\n" + std::string(500, 'o') +
                                      " ... [1 more bytes]\n- not given to the command: "
                                      "MY_KEY (it holds x)\n- Use `run_background`"),
              std::string::npos);
    EXPECT_EQ(notices[1].job_id, "agent-result-1");
    EXPECT_NE(notices[1].message.find("- Output preview: all good"), std::string::npos);
    // The model read both as system messages, after the prompt.
    auto call = rig.chat.calls(kind::Turn).back();
    ASSERT_GE(call.messages.size(), 4u);
    int system_notices = 0;
    for (const auto& m : call.messages)
        system_notices += m.role == "system" && (m.content.starts_with("🔔 Background job") ||
                                                 m.content.starts_with("🤖 Agent `reviewer`"));
    EXPECT_EQ(system_notices, 2);
    // Once only; the running job gets no reminder within five minutes.
    rig.chat.push_turn(ChatAnswer::reply("still nothing"));
    EXPECT_TRUE(all_of<ev::BackgroundJobStatus>(rig.turn("and now?")).empty());
    jobs.kill(running);
    rig.stop();
    EXPECT_TRUE(rig.chat.problems().empty()) << rig.chat.problems().front();
}

// Hundreds of turns with big tool results: the history crosses the threshold again and again,
// compacts by minor and major GC, every request stays valid; after a restart on the same
// database the session resumes from its stored turns, compacts them when they fill the window,
// goes on, and /events shows the timeline.
TEST(Acceptance, HundredsOfTurnsCompactResumeAndGoOn) {
    zv::test::TempDir data;
    auto db_path = data.path() / "sessions.db";
    const std::string answer_text(400, 'a');
    std::size_t majors = 0, minors = 0;
    std::filesystem::path project;
    {
        auto store = persistence::start_persistence(db_path);
        store.tx.send(persistence::msg::CreateSession{"long", std::nullopt, "gpt-4o", "openai",
                                                      std::nullopt, "normal"});
        {
            Rig rig(8000, [&](EngineSetup& s) {
                s.persist_tx = store.tx;
                s.session_id = "long";
            });
            project = rig.project;
            write_big_file(rig.project / "mid.txt", 30);
            for (int t = 0; t < 200; ++t) {
                rig.chat.push_turn(read_call("r" + std::to_string(t), "mid.txt"));
                rig.chat.push_turn(
                    ChatAnswer::reply("Turn " + std::to_string(t) + ": " + answer_text));
                auto evs = rig.turn("look at mid.txt again, pass " + std::to_string(t));
                for (const auto& c : all_of<ev::ContextCompressed>(evs))
                    (c.gc_type == types::GcType::MajorGC ? majors : minors)++;
                ASSERT_FALSE(all_of<ev::TextDelta>(evs).empty()) << "turn " << t;
            }
            rig.stop();
            auto problems = rig.chat.problems();
            EXPECT_TRUE(problems.empty()) << problems.front();
            // Far fewer messages than the 800 the turns produced.
            EXPECT_LT(rig.engine->messages.size(), 200u);
        }
        store.tx.close();
        store.actor.join();
    }
    EXPECT_GT(minors, 0u);
    EXPECT_GT(majors, 0u);

    auto store = persistence::start_persistence(db_path);
    auto latest =
        persistence::ask(store.tx, persistence::msg::LoadLatestSession{}, std::chrono::seconds(10));
    ASSERT_TRUE(latest && *latest);
    const auto& turns = (*latest)->turns;
    EXPECT_EQ(turns.size(), 400u);
    {
        Rig rig(
            8000,
            [&](EngineSetup& s) {
                s.persist_tx = store.tx;
                s.session_id = "long";
            },
            false, [&](Engine& e) { e.restore_history(turns); });
        std::size_t resumed_majors = 0;
        for (int t = 0; t < 3; ++t) {
            rig.chat.push_turn(ChatAnswer::reply("after the restart " + std::to_string(t)));
            auto evs = rig.turn("and after the restart, " + std::to_string(t));
            for (const auto& c : all_of<ev::ContextCompressed>(evs))
                resumed_majors += c.gc_type == types::GcType::MajorGC;
            ASSERT_FALSE(all_of<ev::TextDelta>(evs).empty());
        }
        EXPECT_GT(resumed_majors, 0u);
        // The resumed conversation reached the model: its first request held the resume note.
        auto first = rig.chat.calls(kind::Turn).front();
        bool resumed = false;
        for (const auto& m : first.messages)
            resumed |= m.role == "system" && m.content.starts_with("[Resuming previous");
        EXPECT_TRUE(resumed || rig.engine->gc_memory.has_value());
        rig.ops.send(op::Events{"list", {"list"}});
        auto timeline = rig.next_of<ev::EventsResult>();
        ASSERT_TRUE(timeline);
        EXPECT_EQ(timeline->output.rfind("=== Event Timeline | 100 events ===", 0), 0u);
        EXPECT_NE(timeline->output.find("UserMessageReceived"), std::string::npos);
        rig.stop();
        auto problems = rig.chat.problems();
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
    auto after = persistence::ask(store.tx, persistence::msg::LoadTurns{"long", {}},
                                  std::chrono::seconds(10));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), 406u);
    store.tx.close();
    store.actor.join();
}

// A model whose answer never ends is stopped at the answer's cap: the turn ends with the reason,
// nothing of the runaway answer enters the history, and the conversation goes on.
TEST(RunawayAnswer, EndlessTextOrArgumentsStopAtTheCapAndTheNextTurnIsValid) {
    Rig rig(200000);
    ChatAnswer text;
    text.text = std::string(64 * 1024, 'x');
    text.fault = ChatAnswer::Fault::Endless;
    auto args = ChatAnswer::calls(
        {{"w1", "write_file", R"({"path":"a.txt","content":")" + std::string(256 * 1024, 'y')}});
    args.fault = ChatAnswer::Fault::Endless;
    struct Case {
        std::string name;
        ChatAnswer answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"text", text, "The model's answer exceeded 8 MiB of text and was stopped."},
        {"arguments", args,
         "The model's answer exceeded 32 MiB of tool-call arguments and was stopped."},
    };
    for (const auto& c : cases) {
        rig.chat.push_turn(c.answer);
        auto evs = rig.turn("go on, " + c.name);
        auto errors = all_of<ev::Error>(evs);
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_EQ(errors[0].message, c.error) << c.name;
        EXPECT_TRUE(all_of<ev::ToolExecutionResult>(evs).empty()) << c.name;
        std::size_t shown = 0;
        for (const auto& d : all_of<ev::TextDelta>(evs)) shown += d.content.size();
        EXPECT_LE(shown, std::size_t{8} << 20) << c.name;

        rig.chat.push_turn(ChatAnswer::reply("Back to normal."));
        auto next = rig.turn("and now?");
        EXPECT_TRUE(all_of<ev::Error>(next).empty()) << c.name;
    }
    EXPECT_EQ(rig.chat.problems(), std::vector<std::string>{});
    // One request per turn: a runaway answer is not tried again.
    EXPECT_EQ(rig.chat.calls(kind::Turn).size(), 4u);
}

// The young rounds come from a project's own file too: bounded below and above, so that no value
// keeps every message whole until the provider refuses the request.
TEST(Compaction, YoungRoundsAreBoundedBothWays) {
    Rig rig(3000);
    rig.stop();
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 2}, {1, 2}, {3, 3}, {50, 50}, {51, 50}, {1000000000, 50}, {UINT64_MAX, 50}};
    for (const auto& [asked, kept] : cases) {
        rig.engine->set_compaction_config(0.8, asked);
        EXPECT_EQ(rig.engine->context_young_rounds, kept) << asked;
    }
}

}  // namespace
}  // namespace zv::core
