// Hook commands with a real sh: the event JSON, placeholders in each quoting context (a value
// holding quotes and a command substitution runs nothing), order, failures, time-outs, cancel.
#include "hooks/hooks.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/shell.hpp"
#include "support/temp_dir.hpp"

using namespace zv::hooks;
using zv::test::read_file;
using zv::test::shell_quoted;
using namespace std::chrono_literals;

TEST(HooksEvent, JsonFormInFieldOrder) {
    EXPECT_EQ(
        event_json(HookEvent::pre_tool("exec_shell", R"({"command":"ls","z":1,"a":2})")),
        R"({"pre_tool_execution":{"tool_name":"exec_shell","args":{"command":"ls","z":1,"a":2}}})");
    EXPECT_EQ(
        event_json(HookEvent::post_tool("read_file", false, "no \"such\" file")),
        R"({"post_tool_execution":{"tool_name":"read_file","success":false,"result":"no \"such\" file"}})");
    EXPECT_EQ(event_json(HookEvent::turn_complete("t-1")),
              R"({"turn_complete":{"turn_id":"t-1"}})");
    EXPECT_EQ(event_json(HookEvent::session_start("")), R"({"session_start":{"session_id":""}})");

    // A huge result is shortened so the variable still fits the kernel's limit.
    auto big = event_json(HookEvent::post_tool("grep", true, std::string(500000, 'x')));
    EXPECT_LT(big.size(), HOOK_DATA_LIMIT);
    auto parsed = nlohmann::json::parse(big);
    auto result = parsed["post_tool_execution"]["result"].get<std::string>();
    EXPECT_TRUE(result.ends_with("…"));
    EXPECT_GT(result.size(), 60000u);
}

// Shortening looks at each string a bounded number of times: a call with 100,000 short strings
// (once a dump of the whole event per string cut) takes a moment, not minutes.
TEST(HooksEvent, ManyStringsAreShortenedInOnePass) {
    std::string many = R"({"path":".","x":[)";
    for (int i = 0; i < 100'000; ++i) many += i ? R"(,"abcdefgh")" : R"("abcdefgh")";
    many += "]}";
    const auto start = std::chrono::steady_clock::now();
    // Not even four bytes each fit: nothing is sent rather than a broken event.
    EXPECT_EQ(event_json(HookEvent::pre_tool("ls", many)), "");
    // A thousand strings of 1,000 bytes: each is cut to the same length, and the event fits.
    std::string wide = R"({"x":[)";
    for (int i = 0; i < 1000; ++i) wide += (i ? "," : "") + ("\"" + std::string(1000, 'w') + "\"");
    wide += "]}";
    auto cut = event_json(HookEvent::pre_tool("ls", wide));
    EXPECT_LT(cut.size(), HOOK_DATA_LIMIT);
    EXPECT_GT(cut.size(), HOOK_DATA_LIMIT * 3 / 4);
    auto strings = nlohmann::json::parse(cut)["pre_tool_execution"]["args"]["x"];
    ASSERT_EQ(strings.size(), 1000u);
    for (const auto& s : strings) {
        EXPECT_TRUE(s.get<std::string>().ends_with("…"));
        EXPECT_EQ(s.get<std::string>().size(), strings[0].get<std::string>().size());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(HooksPlaceholders, EachQuotingContextGetsAReference) {
    struct Case {
        std::string line, expanded;
    } cases[] = {
        {"echo {{event_json}}", R"(echo "$ZORVINTA_HOOK_DATA")"},
        {"echo \"data: {{event_json}}\"", "echo \"data: ${ZORVINTA_HOOK_DATA}\""},
        {"echo '{{event_json}}' >> events.log", R"(echo ''"$ZORVINTA_HOOK_DATA"'' >> events.log)"},
        {"logger {{event_type}}", "logger turn_complete"},
        {R"(echo \'{{event_json}})", R"(echo \'"$ZORVINTA_HOOK_DATA")"},
        {"echo plain", "echo plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expand_placeholders(c.line, "turn_complete"), c.expanded) << c.line;
}

TEST(HooksRun, OrderVariablesAndHostileText) {
    zv::test::TempDir dir;
    auto log = (dir / "events.log").string();
    auto q = shell_quoted(log);
    std::string hostile = "it's \"quoted\" $(touch " + (dir / "pwned").string() + ") `id`";
    auto event = HookEvent::post_tool("exec_shell", true, hostile);
    std::vector<std::string> hooks = {
        "echo first {{event_type}} \"$ZORVINTA_HOOK_EVENT\" >> " + q,
        "echo '{{event_json}}' >> " + q,
        "echo \"{{event_json}}\" >> " + q,
        "echo {{event_json}} >> " + q,
        "printf '%s\\n' \"$ZORVINTA_HOOK_DATA\" >> " + q,
    };
    run_hooks(event, hooks);
    auto json_line = event_json(event);
    EXPECT_EQ(read_file(log), "first post_tool_execution post_tool_execution\n" + json_line + "\n" +
                                  json_line + "\n" + json_line + "\n" + json_line + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(HooksRun, FailureDoesNotStopTheNextHook) {
    zv::test::TempDir dir;
    auto mark = shell_quoted((dir / "second").string());
    run_hooks(HookEvent::turn_complete("t"), {"echo oops >&2; exit 1", "touch " + mark});
    EXPECT_TRUE(std::filesystem::exists(dir / "second"));
    run_hooks(HookEvent::turn_complete("t"), {});  // no hooks: nothing runs
}

TEST(HooksRun, HangingHookIsKilledWithItsGroup) {
    zv::test::TempDir dir;
    auto pgfile = dir / "pg";
    HookRunOptions opts;
    opts.timeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    run_hooks(HookEvent::session_start("s"),
              {"echo $$ > " + shell_quoted(pgfile.string()) + "; sleep 30 & sleep 30",
               "touch " + shell_quoted((dir / "after").string())},
              opts);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    pid_t pg = std::stoi(read_file(pgfile));
    // The whole group is gone (its orphans are reaped by init a moment later).
    for (int i = 0; i < 150 && ::kill(-pg, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(-pg, 0), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "after"));

    // A cancel ends the wait the same way, and later hooks are skipped.
    std::atomic<bool> cancel{false};
    opts.timeout = 30s;
    opts.cancelled = [&] { return cancel.load(); };
    std::thread t([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    std::filesystem::remove(dir / "after");
    started = std::chrono::steady_clock::now();
    run_hooks(HookEvent::session_start("s"),
              {"sleep 30", "touch " + shell_quoted((dir / "after").string())}, opts);
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(std::filesystem::exists(dir / "after"));
}

// A hook still running after a moment is named to the caller, once, and its end is told too.
TEST(HooksRun, ASlowHookIsNamedWhileItRuns) {
    HookRunOptions opts;
    opts.slow_after = 50ms;
    std::vector<std::string> told;
    opts.waiting = [&](const std::string* command) { told.push_back(command ? *command : "-"); };
    // Ends once named: the test waits for the event, not for a time.
    std::atomic<bool> named{false};
    opts.cancelled = [&] {
        named = !told.empty();
        return false;
    };
    zv::test::TempDir dir;
    auto mark = shell_quoted((dir / "go").string());
    std::thread release([&] {
        for (int i = 0; i < 2000 && !named; ++i) std::this_thread::sleep_for(5ms);
        std::ofstream(dir / "go") << "x";
    });
    const std::string slow = "while [ ! -e " + mark + " ]; do sleep 0.02; done";
    run_hooks(HookEvent::turn_complete("t"), {slow}, opts);
    release.join();
    EXPECT_EQ(told, (std::vector<std::string>{slow, "-"}));
}
