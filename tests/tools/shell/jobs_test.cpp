// Background jobs: the job table's states, the run_background texts, and real children for exit
// codes, time-outs, kills (grandchildren too), invalid UTF-8, floods, and a holder that dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "../test_util.hpp"
#include "platform/known_secrets.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/shell/background_jobs.hpp"
#include "tools/shell/run_background.hpp"

using namespace zv::tools;
using namespace zv::tools::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

JobTimings fast() {
    JobTimings t;
    t.kill_grace = 300ms;
    t.drain_limit = 500ms;
    t.result_pause = 0ms;
    return t;
}

struct Jobs {
    std::shared_ptr<BackgroundJobManager> manager;
    zv::Channel<std::string> done;
    zv::Channel<zv::types::EngineOp> agent_ops{1024};
    std::unique_ptr<RunBackgroundTool> tool;

    explicit Jobs(ExecPolicy policy = {}) {
        auto [m, d] = BackgroundJobManager::create();
        manager = m;
        done = d;
        tool = std::make_unique<RunBackgroundTool>(m, agent_ops, policy, ApprovalAsker{}, fast());
    }
    std::string start(const std::string& command, json extra = json::object()) {
        extra["operation"] = "start";
        extra["command"] = command;
        auto text = ok_text(run(*tool, extra));
        auto at = text.find("`job-");
        return text.substr(at + 1, text.find('`', at + 1) - at - 1);
    }
    BackgroundJob wait_end(const std::string& id, std::chrono::milliseconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto j = manager->get(id);
            if (j && j->status.state != JobState::Running) {
                // The runner reports its output before the end for shell jobs.
                std::this_thread::sleep_for(20ms);
                return *manager->get(id);
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << id << " did not end";
        return *manager->get(id);
    }
    std::string result(const std::string& id) {
        return ok_text(run(*tool, {{"operation", "result"}, {"id", id}}));
    }
};

bool group_alive(pid_t pgid) {
    return ::kill(-pgid, 0) == 0;
}

bool wait_group_gone(pid_t pgid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (!group_alive(pgid)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return !group_alive(pgid);
}

}  // namespace

TEST(JobsManager, StateTable) {
    auto [m, done] = BackgroundJobManager::create();
    EXPECT_TRUE(m->list().empty());
    EXPECT_EQ(m->start_shell_job("make", "build"), "job-1");
    EXPECT_EQ(m->start_agent_job("explore", "look"), "job-2");
    EXPECT_EQ(m->start_shell_job("ls", "list"), "job-3");
    auto agent = *m->get("job-2");
    EXPECT_EQ(agent.command, "agent:explore");
    EXPECT_TRUE(agent.is_agent);
    auto listed = m->list();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].id, "job-3");
    EXPECT_EQ(listed[2].id, "job-1");

    m->kill("job-1");
    m->complete("job-1", 0);  // a killed job stays killed, unannounced
    EXPECT_EQ(m->get("job-1")->status.state, JobState::Killed);
    m->fail("job-1", "late");  // fail applies and is announced again
    EXPECT_EQ(m->get("job-1")->status.text, "late");
    m->complete_agent("job-2", "found it");
    EXPECT_EQ(m->get("job-2")->status.state, JobState::AgentCompleted);
    EXPECT_EQ(m->get("job-2")->agent_output, "found it");
    m->complete("job-9", 1);  // unknown: nothing
    EXPECT_EQ(m->running().size(), 1u);
    EXPECT_EQ(m->running()[0].id, "job-3");

    std::vector<std::string> announced;
    while (auto id = done.try_recv().value) announced.push_back(*id);
    EXPECT_EQ(announced, (std::vector<std::string>{"job-1", "job-1", "job-2"}));

    auto k = *m->get("job-1");
    m->kill("job-2");  // a finished job can still be marked killed
    EXPECT_EQ(m->get("job-2")->status.state, JobState::Killed);
    EXPECT_EQ((JobStatus{JobState::Completed, 0, {}}.icon()), "✅");
    EXPECT_EQ((JobStatus{JobState::Completed, 1, {}}.icon()), "⚠️");
    (void)k;
}

TEST(JobsTool, ArgumentAndReplyTexts) {
    Jobs j;
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {{{"operation", 5}},
         "Invalid input: Missing required field 'operation' — must be one of: start, result, "
         "list, kill"},
        {{{"operation", "stop"}},
         "Invalid input: Unknown operation 'stop' — must be one of: start, start_agent, result, "
         "list, kill"},
        {{{"operation", "start"}}, "Invalid input: Missing 'command' field — required for start"},
        {{{"operation", "start_agent"}},
         "Invalid input: Missing 'agent_name' field — required for start_agent"},
        {{{"operation", "start_agent"}, {"agent_name", "a"}},
         "Invalid input: Missing 'input' field — required for start_agent"},
        {{{"operation", "result"}}, "Invalid input: Missing 'id' field — required for result"},
        {{{"operation", "kill"}}, "Invalid input: Missing 'id' field — required for kill"},
        {{{"operation", "result"}, {"id", "job-77"}}, "Execution error: Job 'job-77' not found"},
        {{{"operation", "kill"}, {"id", "job-77"}}, "Execution error: Job 'job-77' not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(err_text(run(*j.tool, c.args)), c.error) << c.args;

    EXPECT_EQ(ok_text(run(*j.tool, {{"operation", "list"}})), "📭 No background jobs.");
    // The time-out the card shows is the one used, or the job is refused: never the default.
    for (json t : {json(-5), json(2.5), json("60")})
        EXPECT_NE(err_text(run(*j.tool, {{"operation", "start"},
                                         {"command", "true"},
                                         {"timeout_secs", t}}))
                      .find("'timeout_secs' must be a whole number"),
                  std::string::npos)
            << t;
    for (json t : {json(60), json(60.0), json(6E1)}) {
        auto text = ok_text(
            run(*j.tool, {{"operation", "start"}, {"command", "true"}, {"timeout_secs", t}}));
        EXPECT_NE(text.find("- Timeout: 60s\n"), std::string::npos) << t;
    }
    std::string long_cmd = "echo " + std::string(30, 'x') + "ééééééééééééééééééééééééééééééééé";
    auto text = ok_text(run(*j.tool, {{"operation", "start"}, {"command", long_cmd}}));
    EXPECT_EQ(text, "✅ Job started: `job-4`\n- Command: " + long_cmd + "\n- Description: echo " +
                        std::string(30, 'x') + std::string("ééééééééééééééééééééééééé") +
                        "\n- Timeout: 3600s\n\nThe system will notify you when this job "
                        "completes. No need to poll — you can continue with other work.");
    j.wait_end("job-4");
    auto list = ok_text(run(*j.tool, {{"operation", "list"}}));
    EXPECT_TRUE(list.starts_with("📋 Background Jobs (4 total):\n\n  ✅ `job-4` — echo xxxx"));
    // A finished job says so, with the time it ran: it no longer counts on.
    auto line = list.substr(0, list.find('\n', list.find("`job-4`")));
    EXPECT_NE(line.find("[finished after 0m "), std::string::npos) << line;
    EXPECT_TRUE(list.ends_with(
        "\nUse `run_background` with operation=result and id=<job_id> to see output."));
    EXPECT_EQ(ok_text(run(*j.tool, {{"operation", "kill"}, {"id", "job-4"}})),
              "⚠️ Job `job-4` is already finished. Nothing to kill.");

    // Agent jobs go to the agent channel; a closed channel fails the job.
    auto agent = ok_text(
        run(*j.tool,
            {{"operation", "start_agent"}, {"agent_name", "explore"}, {"input", "map the code"}}));
    EXPECT_TRUE(
        agent.starts_with("🤖 Agent job started: `job-5`\n- Agent: explore\n- Kind: agent"))
        << agent;
    auto op = j.agent_ops.try_recv();
    ASSERT_TRUE(op.value);
    auto* runop = std::get_if<zv::types::op::RunBackgroundAgent>(&*op.value);
    ASSERT_NE(runop, nullptr);
    EXPECT_EQ(runop->job_id, "job-5");
    j.agent_ops.close();
    EXPECT_EQ(
        err_text(run(*j.tool, {{"operation", "start_agent"}, {"agent_name", "x"}, {"input", "y"}})),
        "Execution error: Failed to send agent request to Engine — channel closed");
    EXPECT_EQ(j.manager->get("job-6")->status.text, "Engine channel closed");
}

TEST(JobsTool, PollingWarnings) {
    Jobs j;
    auto id = j.start("sleep 5");
    auto first = j.result(id);
    EXPECT_NE(first.find("🔄 Running (0m 0s)"), std::string::npos) << first;
    EXPECT_NE(first.find("\n⏳ Job still running (0m 0s elapsed)."), std::string::npos);
    EXPECT_EQ(first.find("STOP"), std::string::npos);
    auto second = j.result(id);
    EXPECT_NE(second.find("⚠️ STOP — You already checked this job 0s ago"),
              std::string::npos);
    j.manager->mark_polled(id, std::chrono::steady_clock::now() - 11s);
    EXPECT_EQ(j.result(id).find("STOP"), std::string::npos);
    EXPECT_EQ(ok_text(run(*j.tool, {{"operation", "kill"}, {"id", id}})),
              "🛑 Job `" + id + "` marked for termination. It will be stopped shortly.");
}

TEST(JobsRunner, ExitCodesTimeoutsAndOutput) {
    Jobs j;
    auto failing = j.start("echo out; echo err >&2; exit 1");
    auto end = j.wait_end(failing);
    EXPECT_EQ(end.status.state, JobState::Completed);
    EXPECT_EQ(end.status.exit_code, 1);
    auto text = j.result(failing);
    EXPECT_NE(text.find("- Status: ⚠️ Completed (exit code 1) in 0s\n"), std::string::npos);
    EXPECT_NE(text.find("\n─── stdout ───\nout\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n─── stderr ───\nerr\n\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("⏳"), std::string::npos);

    // Invalid UTF-8 is replaced, never lost; a character split across reads stays whole.
    auto bad = j.start("printf 'a\\377b'; printf '\\303'; sleep 0.2; printf '\\251!'");
    j.wait_end(bad);
    EXPECT_NE(j.result(bad).find("stdout ───\na\xEF\xBF\xBD"
                                 "bé!\n"),
              std::string::npos);

    // The output of a command that timed out is kept; its group is gone.
    auto slow = j.start("echo started; echo $$ > pg; sleep 30", {{"timeout_secs", 1}});
    end = j.wait_end(slow);
    EXPECT_EQ(end.status.state, JobState::Failed);
    EXPECT_EQ(end.status.text, "Command timed out after 1 seconds");
    EXPECT_NE(j.result(slow).find("started"), std::string::npos);

    auto big = j.start("printf '%06000d' 0");
    j.wait_end(big);
    auto shown = j.result(big);
    EXPECT_NE(shown.find(std::string(5000, '0') + " ... [truncated 1000 bytes]"),
              std::string::npos);
}

// A job's error output starts by naming the variables it went without for a secret they hold.
TEST(JobsRunner, TheErrorOutputNamesTheVariablesTheJobWentWithout) {
    const std::string own = "sk-own-JOBHELD5e2a9c7b1d3f6e8a0c4b9d";
    zv::platform::forget_secrets();
    zv::platform::remember_secret(own, "api_key");
    zv::test::ScopedEnv held("MY_SERVICE_KEY", own);
    Jobs j;
    auto id = j.start("echo ${MY_SERVICE_KEY:-unset}; echo err >&2");
    j.wait_end(id);
    auto text = j.result(id);
    zv::platform::forget_secrets();
    EXPECT_NE(text.find("\n─── stdout ───\nunset\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n─── stderr ───\n(not given to the command: MY_SERVICE_KEY (it holds "
                        "this program's api_key); its value is kept from every command"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("one.)\nerr\n"), std::string::npos) << text;
}

TEST(JobsRunner, KillEndsTheWholeGroupAndKeepsOutput) {
    zv::test::TempDir dir;
    Jobs j;
    auto pgfile = dir / "pg";
    auto id = j.start("echo before; echo $$ > '" + pgfile.string() + "'; (sleep 60 &) ; sleep 60");
    for (int i = 0; i < 300 && zv::test::read_file(pgfile).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    pid_t pg = std::stoi(zv::test::read_file(pgfile));
    EXPECT_TRUE(group_alive(pg));
    ok_text(run(*j.tool, {{"operation", "kill"}, {"id", id}}));
    auto end = j.wait_end(id);
    EXPECT_EQ(end.status.state, JobState::Killed);
    EXPECT_TRUE(wait_group_gone(pg, 3s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(j.manager->get(id)->status.state, JobState::Killed);
    EXPECT_NE(j.result(id).find("before"), std::string::npos);
}

TEST(JobsRunner, LeftoversAreKilledAfterTheCommandEnds) {
    zv::test::TempDir dir;
    Jobs j;
    auto pgfile = dir / "pg";
    auto id = j.start("echo $$ > '" + pgfile.string() + "'; sleep 60 >/dev/null 2>&1 & echo done");
    auto end = j.wait_end(id);
    EXPECT_EQ(end.status.state, JobState::Completed);
    EXPECT_NE(j.result(id).find("done"), std::string::npos);
    pid_t pg = std::stoi(zv::test::read_file(pgfile));
    EXPECT_TRUE(wait_group_gone(pg, 3s));
}

TEST(JobsRunner, FloodIsCappedAtTheFileLimit) {
    Jobs j;
    auto id = j.start("head -c 3000000 /dev/zero | tr '\\0' 'x'");
    j.wait_end(id, 30s);
    auto job = *j.manager->get(id);
    ASSERT_TRUE(job.output);
    EXPECT_EQ(std::filesystem::file_size(job.output->out.path), JOB_STREAM_CHAR_LIMIT);
    EXPECT_EQ(job.output->out.dropped_bytes, 3000000u - JOB_STREAM_CHAR_LIMIT);
    EXPECT_NE(j.result(id).find("[truncated 2995000 bytes]"), std::string::npos);
    auto mode = std::filesystem::status(job.output->out.path.parent_path()).permissions();
    EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    EXPECT_TRUE(job.output->out.path.parent_path().filename().string().starts_with("zvt"));
}

TEST(JobsRunner, CommandPolicyApplies) {
    ExecPolicy deny;
    deny.security = zv::config::ExecSecurity::Deny;
    Jobs j(deny);
    auto r = run(*j.tool, {{"operation", "start"}, {"command", "touch x"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ToolError::Kind::Execution);
    EXPECT_TRUE(j.manager->list().empty());
}

// A background job and a running exec_shell call alike: killing the program outright leaves
// nothing of the command behind.
TEST(JobsRunner, NoCommandProcessOutlivesAKilledHolder) {
    for (const char* mode : {"job", "shell"}) {
        SCOPED_TRACE(mode);
        zv::test::TempDir dir;
        auto driver =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zv_jobs_driver";
        auto pgfile = dir / "pg";
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execl(driver.c_str(), driver.c_str(), pgfile.c_str(), mode, nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        char buf[16] = {};
        ASSERT_GT(::read(out[0], buf, sizeof buf - 1), 0);
        ::close(out[0]);
        pid_t pg = std::stoi(zv::test::read_file(pgfile));
        EXPECT_TRUE(group_alive(pg));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        EXPECT_TRUE(wait_group_gone(pg, 3s));
    }
}
