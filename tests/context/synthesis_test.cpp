// The profile and long-term-memory syntheses and the daily scheduler, against
// the fake chat service (through the real OpenAI-compatible provider) and a
// real store.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "context/daily_scheduler.hpp"
#include "context/ltm_synth.hpp"
#include "context/profile_synth.hpp"
#include "context/synthesis_call.hpp"
#include "llm/openai.hpp"
#include "persistence/fixture.hpp"
#include "persistence/timestamp.hpp"
#include "platform/http_client.hpp"
#include "support/fake_chat_service.hpp"
#include "support/log_capture.hpp"

namespace zv::context {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace msg = persistence::msg;
using test::ChatAnswer;
using test::FakeChatService;

// These labels sort the calls reaching the fake service: SetUp ties each to the opening words of
// one system prompt, and answers are queued and calls counted under the same label.
constexpr const char* kProfile = "profile";
constexpr const char* kLtm = "ltm";

// Builds a model answer holding every profile dimension, with the first `changed` of them, in
// table order, set apart. With 11 dimensions, dims_answer("A", 2) gives two values "A-changed" and
// nine "A", so it agrees with dims_answer("A") on 9 of 11.
std::string dims_answer(const std::string& fill, int changed = 0) {
    json j = json::object();
    int i = 0;
    for (const auto& [k, hint] : kProfileDimensions) {
        (void)hint;
        // The post-increment compares the old index: with changed = 1 only index 0 gets the
        // suffix, and with 0 none does.
        j[k] = i++ < changed ? fill + "-changed" : fill;
    }
    return j.dump();
}

// Shared fixture: rows are written with plain SQL, the synthesizers reach the same store through
// tx(), and their model calls travel over HTTP to the fake service. A test therefore checks both
// the prompt that was sent and the rows that were left behind.
class SynthesisTest : public persistence::test::ActorTest {
  protected:
    void SetUp() override {
        ActorTest::SetUp();
        chat.add_kind(kProfile, FakeChatService::prompt_starts_with(
                                    "You are a user profile analysis assistant."));
        chat.add_kind(kLtm,
                      FakeChatService::prompt_starts_with("You are a project memory analyst."));
        provider = std::make_shared<llm::OpenAiProvider>(platform::HttpClient::create_default(),
                                                         "k", "m", chat.base_url());
        // The memory rows of the tests name these two projects in project_id.
        run_sql(
            "INSERT INTO projects (id, name, root_path, created_at) VALUES "
            "('p1', 'alpha', '/a', '2026-01-01T00:00:00.000Z'), "
            "('p2', 'beta', '/b', '2026-01-02T00:00:00.000Z')");
    }
    void run_sql(const std::string& sql) {
        auto db = raw();
        // A fatal assertion in a helper leaves only the helper. The calling test goes on with the
        // failure recorded, so the SQL text is printed to show which statement broke.
        ASSERT_TRUE(db->exec(sql).ok()) << sql;
    }
    // Inserts one project-scoped memory without a session. `created` fills both created_at and
    // last_accessed_at, and an empty summary becomes "summary <id>", the text the prompt checks
    // look for.
    void memory(const std::string& id, const std::string& project, const std::string& created,
                const std::string& summary = "", const std::string& type = "General") {
        auto db = raw();
        auto st = db->prepare(
            "INSERT INTO memories (id, session_id, domain, "
            "memory_type, summary, full_content, "
            "freshness, last_accessed_at, created_at, scope, "
            "project_id) VALUES (?1, NULL, "
            "'Coding', ?2, ?3, '{}', 'Fresh', ?4, ?4, 'project', ?5)");
        ASSERT_TRUE(
            st->bind_all(id, type, summary.empty() ? "summary " + id : summary, created, project)
                .run()
                .ok());
    }
    // Adds n memories one second apart, with ids made of project, day and index: memories("p1", 2)
    // gives p1-1-0 at 10:00:00 and p1-1-1 at 10:00:01. A second batch for the same project needs
    // another day, or its ids repeat. The index is also the seconds field, so n must stay at 60 or
    // below.
    void memories(const std::string& project, int n, int day = 1) {
        for (int i = 0; i < n; ++i)
            memory(project + "-" + std::to_string(day) + "-" + std::to_string(i), project,
                   fmt::format("2026-02-{:02}T10:00:{:02}.000Z", day, i));
    }
    ProfileSynthesizer profile_synth(ProfileSynthesizerSettings s = {}) {
        // Caps the model time-out at 3 seconds so that a hanging call cannot hold up the suite; a
        // shorter setting such as 500 ms is kept.
        s.llm_timeout = std::min(s.llm_timeout, std::chrono::milliseconds(3000));
        return ProfileSynthesizer(provider, "synth-m", tx(), s);
    }
    LtmSynthesizer ltm_synth(LtmSynthesizerSettings s = {}) {
        s.llm_timeout = std::min(s.llm_timeout, std::chrono::milliseconds(3000));
        return LtmSynthesizer(provider, "synth-m", tx(), s);
    }
    // Reads a single value, so it relies on there being one UserProfile row.
    std::string stored_profile() {
        return scalar("SELECT full_content FROM memories WHERE memory_type='UserProfile'");
    }

    FakeChatService chat;
    std::shared_ptr<llm::OpenAiProvider> provider;
    // Handed to each direct synthesize call and not raised by these tests, so no run here ends
    // through it.
    CancelFlag stop;
};

// The minimum of five is counted over all projects together: four memories in p1 are too few, and
// a fifth in p2 is enough.
TEST_F(SynthesisTest, ProfileSkipsBelowFiveMemoriesAndWritesAtFive) {
    memories("p1", 4);
    auto r = profile_synth().synthesize(stop);
    ASSERT_TRUE(r.ok()) << r.error();
    // A skip is a success with an empty optional, distinct from an error. The zero call count
    // shows that the minimum is checked before the model is asked.
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(chat.count(kProfile), 0u);

    // This memory is newer than those of p1, which puts p2 first in the prompt.
    memory("p2-x", "p2", "2026-03-01T00:00:00.000Z");
    run_sql(
        "INSERT INTO project_intros (project_id, intro_text, tech_stack, "
        "project_phase, "
        "generated_at, updated_at) VALUES ('p1', 'Alpha intro', 'C++', "
        "'unknown', 'x', 'x'), "
        "('p2', 'Beta intro', 'Rust', 'unknown', 'x', 'y')");
    // The answer comes in a tagged code fence, which has to be stripped before parsing.
    chat.push_answer(kProfile, ChatAnswer::reply("```json\n" + dims_answer("A") + "\n```"));
    r = profile_synth().synthesize(stop);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value());
    auto call = chat.calls(kProfile).at(0);
    EXPECT_FALSE(call.stream);
    EXPECT_EQ(call.max_tokens, 2048u);
    EXPECT_EQ(call.model, "synth-m");
    // Each project block carries its own introduction: p2 is the most recently
    // active.
    auto p = call.first_user;
    // The headings carry a running number in place of the project's name, so "beta" appears as
    // "Project 1".
    EXPECT_NE(p.find("### 1. Project 1\nIntro: Beta intro\n\n"), std::string::npos) << p;
    EXPECT_NE(p.find("### 2. Project 2\nIntro: Alpha intro\n\n"), std::string::npos);
    EXPECT_NE(p.find("## Existing Profile\nNone (first generation)\n\n## Project "
                     "History\n"),
              std::string::npos);
    EXPECT_NE(p.find("  2026-03-01T00:00:00.000Z | Coding/General | summary p2-x\n"),
              std::string::npos);
    auto stored = json::parse(stored_profile());
    EXPECT_EQ(stored["dimensions"]["industry"], "A");
    // The version reads 2 although this is the first profile stored.
    EXPECT_EQ(stored["profile_version"], 2);
    // The summary is cut from the stored JSON text itself, at 120 characters.
    EXPECT_EQ(scalar("SELECT summary FROM memories WHERE memory_type='UserProfile'"),
              first_chars(stored_profile(), 120));
    EXPECT_TRUE(chat.problems().empty());
}

// Similarity is the share of dimensions with equal values, and a new profile is written only when
// it differs enough from the stored one. The two cases fix the limit between 9/11 and 10/11.
TEST_F(SynthesisTest, ProfileSimilarityGateAndPreviousProfiles) {
    memories("p1", 6);
    chat.push_answer(kProfile, ChatAnswer::reply(dims_answer("A")));
    ASSERT_TRUE(profile_synth().synthesize(stop).ok());
    const auto first = stored_profile();
    // 10 of 11 unchanged (0.909): not written.
    chat.push_answer(kProfile, ChatAnswer::reply(dims_answer("A", 1)));
    auto r = profile_synth().synthesize(stop);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(stored_profile(), first);
    // The stored profile is put into the next prompt word for word.
    EXPECT_NE(chat.calls(kProfile).back().first_user.find(first), std::string::npos);
    // 9 of 11 (0.818): written, wrapped in prose-free fences without the tag.
    chat.push_answer(kProfile, ChatAnswer::reply("```\n" + dims_answer("A", 2) + "\n```"));
    r = profile_synth().synthesize(stop);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->has_value());
    // A previous profile that is not JSON compares as 0: written.
    run_sql(
        "UPDATE memories SET full_content = 'plain old profile' WHERE "
        "memory_type='UserProfile'");
    // This answer holds the same values that were stored before the UPDATE. Compared with those it
    // would count as unchanged, so the write shows that the unreadable text was what it was
    // compared with.
    chat.push_answer(kProfile, ChatAnswer::reply(dims_answer("A", 2)));
    r = profile_synth().synthesize(stop);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->has_value());
    // Prose around the JSON fails.
    chat.push_answer(kProfile, ChatAnswer::reply("Here it is: " + dims_answer("B")));
    r = profile_synth().synthesize(stop);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("JSON parse failed: ", 0), 0u);
}

// The parser returns a fixed set of 11 dimensions whatever the model sends: a value that is not a
// string (30) or is missing becomes "Unknown", and unknown keys are dropped. Blanks around the
// fence are tolerated.
TEST(ProfileParse, DimensionsAreNormalised) {
    auto r = parse_profile_response(R"(  ```json
{"age_range": 30, "preferred_name": "Ann", "extra": "x"}
```  )");
    ASSERT_TRUE(r.ok());
    auto j = json::parse(*r);
    EXPECT_EQ(j["dimensions"]["preferred_name"], "Ann");
    EXPECT_EQ(j["dimensions"]["age_range"], "Unknown");
    EXPECT_EQ(j["dimensions"]["industry"], "Unknown");
    EXPECT_EQ(j["dimensions"].size(), 11u);
    EXPECT_FALSE(j["dimensions"].contains("extra"));
    // Pins key order and two-space indentation, since the result is stored as text.
    EXPECT_EQ(r->rfind("{\n  \"dimensions\": {\n    \"age_range\": \"Unknown\",", 0), 0u);
    // Valid JSON that is not an object is no error: each dimension falls back to "Unknown".
    auto arr = json::parse(*parse_profile_response("[1,2]"));
    EXPECT_EQ(arr["dimensions"]["decision_style"], "Unknown");
    // The fence tag is matched by case, so "JSON" is not taken as a fence to strip.
    EXPECT_FALSE(parse_profile_response("```JSON\n{}\n```").ok());
    EXPECT_DOUBLE_EQ(profile_similarity("x", *r), 0.0);
    EXPECT_DOUBLE_EQ(profile_similarity(*r, *r), 1.0);
}

// Each kind of failure must come back as an error whose text starts in a fixed way.
TEST_F(SynthesisTest, FailuresComeBackAsTheirTexts) {
    memories("p1", 6);
    struct Case {
        std::string name;
        ChatAnswer answer;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"http", ChatAnswer::http_error(500), "ProfileSynthesizer: LLM API error: "},
        {"stall", ChatAnswer::stall(), "ProfileSynthesizer: LLM call timed out"},
        {"empty", ChatAnswer::reply(""), "ProfileSynthesizer: empty LLM response"},
        {"not json", ChatAnswer::reply("no json here"), "JSON parse failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Short only where the time-out is the point: a loaded machine may take a while to
        // answer the others.
        ProfileSynthesizerSettings s;
        s.llm_timeout = c.name == "stall" ? 500ms : 20s;
        // One answer is queued per case and used up by that case's call, so the cases do not mix.
        chat.push_answer(kProfile, c.answer);
        auto r = profile_synth(s).synthesize(stop);
        ASSERT_FALSE(r.ok());
        // rfind with position 0 is a prefix test; the detail after the prefix may vary.
        EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << r.error();
    }
    // Lets go of the request that the stall case left held open.
    chat.release_stalls();
}

// Follows one project through two versions: the first is built from all its memories, the second
// from the previous JSON plus what was created since.
TEST_F(SynthesisTest, LtmFirstVersionThenSinceTheLastAndConflicts) {
    memories("p1", 2);
    auto ltm = ltm_synth();
    auto r = ltm.synthesize("p1", "alpha", stop);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());  // 2 < 3
    // The third memory reaches the minimum, and its later day makes it the end of the source
    // range.
    memories("p1", 1, 2);
    // The answer has prose before the fence and two conflicts, of which the second lacks a topic
    // and a new value.
    chat.push_answer(
        kLtm, ChatAnswer::reply("Sure:\n```json\n{\"a\":1,\"conflicts_summary\":[{\"topic\":\"db\","
                                "\"old\":\"pg\",\"new\":\"sqlite\",\"old_support\":2.5,"
                                "\"new_support\":3},{\"old\":\"x\"}]}\n```"));
    r = ltm.synthesize("p1", "alpha", stop);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value());
    auto prompt = chat.calls(kLtm).at(0).first_user;
    EXPECT_NE(prompt.find("## Previous LTM JSON\nNone (first time \u2014 generate from scratch "
                          "using the raw memories below)\n\n## New Raw Memories (3 entries)\n  "
                          "[2026-02-01T10:00:00.000Z] Coding | summary p1-1-0\n"),
              std::string::npos)
        << prompt;
    EXPECT_NE(prompt.find("[2026-02-02T10:00:00.000Z] Coding | summary "
                          "p1-2-0\n\n\n## Output JSON"),
              std::string::npos);
    EXPECT_NE(prompt.find("  \"version\": 1,"), std::string::npos);
    EXPECT_EQ(chat.calls(kLtm).at(0).max_tokens, 4096u);
    // A first version has no predecessor, so its range starts at the epoch. Its end is the newest
    // memory used, which becomes the since time of the next run. Only the complete conflict is
    // counted.
    EXPECT_EQ(scalar("SELECT version || '|' || content || '|' || "
                     "source_memory_count || '|' || "
                     "source_time_start || '|' || source_time_end || '|' || "
                     "conflict_count FROM "
                     "long_term_memories"),
              "1|" + **r + "|3|1970-01-01T00:00:00Z|2026-02-02T10:00:00.000Z|1");
    // The support count 2.5 is not a whole number and is stored as 1, while 3 is kept: hence the
    // "13" at the end.
    EXPECT_EQ(scalar("SELECT topic || old_content || new_content || old_support_count || "
                     "new_support_count FROM ltm_conflicts"),
              "dbpgsqlite13");

    // The memory at the since time is not given again; the next version starts
    // from the last.
    memory("p1-late-0", "p1", "2026-02-02T10:00:00.000Z");
    memories("p1", 3, 5);
    chat.push_answer(kLtm, ChatAnswer::reply("{\"b\":2}"));
    r = ltm.synthesize("p1", "alpha", stop);
    ASSERT_TRUE(r.ok()) << r.error();
    prompt = chat.calls(kLtm).at(1).first_user;
    EXPECT_NE(prompt.find("## Previous LTM JSON\n" + std::string("{\"a\":1")), std::string::npos);
    EXPECT_NE(prompt.find("(3 entries)"), std::string::npos);
    EXPECT_NE(prompt.find("  \"version\": 2,"), std::string::npos);
    EXPECT_EQ(scalar("SELECT MAX(version) FROM long_term_memories"), "2");
}

// With five memories and a cap of 3, the run takes seconds 00 to 02 and stores 10:00:02 as the
// range end. Seconds 03 and 04 stay for a later run instead of being passed over, which taking the
// newest first would cause.
TEST_F(SynthesisTest, LtmTakesTheOldestAtMostCapAndAdvances) {
    memories("p1", 5);
    LtmSynthesizerSettings s;
    s.max_new_memories = 3;
    chat.set_answer(kLtm, ChatAnswer::reply("{}"));
    auto ltm = ltm_synth(s);
    ASSERT_TRUE(ltm.synthesize("p1", "alpha", stop).ok());
    EXPECT_EQ(scalar("SELECT source_time_end || source_memory_count FROM "
                     "long_term_memories"),
              "2026-02-01T10:00:02.000Z3");
    // Two left: below the minimum.
    auto r = ltm.synthesize("p1", "alpha", stop);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
}

// An empty `error` marks a case that must succeed. Two objects with words between them are a parse
// failure, not a choice of the first, while blanks hold nothing to parse and get a text of their
// own.
TEST(LtmParse, FencesProseAndFailures) {
    struct Case {
        std::string name, answer, content, error;
    };
    const std::vector<Case> cases = {
        {"fenced", "```json\n{\"a\":1}\n```", "{\"a\":1}", ""},
        {"prose", "Here: {\"a\": {\"b\": 2}} done", "{\"a\": {\"b\": 2}}", ""},
        {"unclosed fence", "```json\n{\"a\":1}", "{\"a\":1}", ""},
        {"two objects", "{\"a\":1} and {\"b\":2}", "", "LtmSynthesizer: JSON parse failed: "},
        {"blanks", "   ", "",
         "LtmSynthesizer: no valid JSON found in response (first 200 chars): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_ltm_response(c.answer);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            // The content is the model's own text, not a re-serialised form: the spaces in the
            // prose case survive.
            EXPECT_EQ(r->content, c.content);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        }
    }
    // A conflicts_summary that is not an array yields no conflicts and does not fail the parse.
    auto r = parse_ltm_response(R"({"conflicts_summary": "x"})");
    EXPECT_TRUE(r->conflicts.empty());
}

// --- The scheduler
// ---------------------------------------------------------------------------

class SchedulerTest : public SynthesisTest {
  protected:
    // Builds a scheduler that is not yet started. It reads the time through the pointer, so a test
    // changes the day by assigning to its variable, which must outlive the scheduler. The default
    // interval of one hour keeps timed passes out of tests that do not want them.
    std::unique_ptr<DailyScheduler> scheduler(std::int64_t* clock,
                                              std::chrono::milliseconds interval = 1h) {
        ProfileSynthesizerSettings ps;
        ps.llm_timeout = 2s;
        LtmSynthesizerSettings ls;
        ls.llm_timeout = 2s;
        auto s = std::make_unique<DailyScheduler>(
            std::make_shared<const ProfileSynthesizer>(provider, "m", tx(), ps),
            std::make_shared<const LtmSynthesizer>(provider, "m", tx(), ls), tx(),
            SchedulerTimings{interval, 2s, 2s}, [clock] { return *clock; });
        return s;
    }
    // Gives the UTC date of the last profile update, or an empty string when none is recorded.
    std::string marker() {
        return scalar("SELECT value FROM metadata WHERE key='last_profile_update'");
    }
    // Polls for about five seconds, because the scheduler writes the marker from its own thread.
    bool wait_for_marker(const std::string& want) {
        for (int i = 0; i < 500; ++i) {
            if (marker() == want) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// A whole multiple of 86400, so adding 86399 stays on the same UTC day and adding 86400 reaches
// the next.
constexpr std::int64_t kDay1 = 1772841600;  // 2026-03-07T00:00:00Z

TEST_F(SchedulerTest, NewDatabaseRunsOnceADayAndRetriesAfterAFailure) {
    memories("p1", 6);
    std::int64_t now = kDay1 + 100;
    EXPECT_EQ(marker(), "");
    chat.push_answer(kProfile, ChatAnswer::http_error(503));
    {
        // start() is not called: the test drives the checks and updates itself, so the clock can
        // be moved between them.
        auto s = scheduler(&now);
        EXPECT_TRUE(s->needs_profile_update());
        s->run_profile_update();  // fails: no marker
        EXPECT_EQ(marker(), "");
        chat.push_answer(kProfile, ChatAnswer::reply(dims_answer("A")));
        s->run_profile_update();
        // The marker is written through the store, so pending writes have to land before it is
        // read.
        sync();
        EXPECT_EQ(marker(), "2026-03-07");
        EXPECT_FALSE(s->needs_profile_update());
        // One second before midnight UTC, then midnight: due again.
        now = kDay1 + 86399;
        EXPECT_FALSE(s->needs_profile_update());
        now = kDay1 + 86400;
        EXPECT_TRUE(s->needs_profile_update());
        // A marker later than today is due as well.
        now = kDay1 - 86400;
        EXPECT_TRUE(s->needs_profile_update());
    }
    // One failed and one successful update; asking whether an update is due sends nothing to the
    // model.
    EXPECT_EQ(chat.count(kProfile), 2u);
}

TEST_F(SchedulerTest, TheTimerWaitsAnIntervalAndRunsTheLtmOnEveryPass) {
    // Three memories are enough for the long-term memory but below the five a profile needs. A
    // skipped profile still marks the day, or the check would repeat.
    memories("p1", 3);
    // A standing answer, since more than one pass calls the model.
    chat.set_answer(kLtm, ChatAnswer::reply("{}"));
    std::int64_t now = kDay1;
    auto s = scheduler(&now, 300ms);
    s->start();
    // The start-up check: the profile (skipped: 3 memories) marks the day; the
    // LTM runs once.
    ASSERT_TRUE(wait_for_marker("2026-03-07"));
    ASSERT_TRUE(chat.wait_for(kLtm, 1, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(chat.count(kLtm), 1u);  // no pass right after the check
    // Later than the first version's range end and three in number, so a following pass has enough
    // to build version 2. A pass that falls between the inserts sees too few and leaves them for
    // the next.
    memories("p1", 3, 9);
    ASSERT_TRUE(chat.wait_for(kLtm, 2, 5s));
    // The request reaches the service before the version is stored, so the row has to be waited
    // for separately.
    for (int i = 0; i < 500 && scalar("SELECT COUNT(*) FROM long_term_memories") != "2"; ++i)
        std::this_thread::sleep_for(10ms);
    // Ends the scheduler before the final count, so no further pass can change it.
    s.reset();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM long_term_memories"), "2");
}

TEST_F(SchedulerTest, AKilledSynthesisRunsAgainAtTheNextStartExactlyOnce) {
    memories("p1", 6);
    std::int64_t now = kDay1;
    chat.push_answer(kProfile, ChatAnswer::stall());
    {
        auto s = scheduler(&now);
        s->start();
        // The scheduler must be destroyed while the request is held, and before its 2-second
        // time-out turns this into an ordinary failure.
        ASSERT_TRUE(chat.wait_stalled(1, 5s));
    }  // ended during the synthesis
    chat.release_stalls();
    // The marker is written only after an update has finished, so an interrupted one leaves the
    // day open and the next start tries again.
    EXPECT_EQ(marker(), "");
    chat.push_answer(kProfile, ChatAnswer::reply(dims_answer("A")));
    {
        auto s = scheduler(&now);
        s->start();
        ASSERT_TRUE(wait_for_marker("2026-03-07"));
    }
    {
        // A third start on the same day finds the marker and must not ask for a profile; the pause
        // gives its start-up check time to run.
        auto s = scheduler(&now);
        s->start();
        std::this_thread::sleep_for(300ms);
    }
    // The stalled call and the one that succeeded, with a single profile row as the outcome.
    EXPECT_EQ(chat.count(kProfile), 2u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM memories WHERE memory_type='UserProfile'"), "1");
}

}  // namespace
}  // namespace zv::context
