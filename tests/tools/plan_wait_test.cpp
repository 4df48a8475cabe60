// Plan tools and the plan updates the engine applies; the wait tool over a job table.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "test_util.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/files/backup_hook.hpp"
#include "tools/plan_task.hpp"
#include "tools/wait.hpp"

using namespace zv::tools;
using namespace zv::tools::test;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(CreatePlan, ConfirmsAndRefusesBadTasks) {
    CreatePlanTool tool;
    // A valid list, reused below so that the title case can fail on nothing but its title.
    json two = json::array({{{"id", 1}, {"description", "a"}}, {{"id", 2}, {"description", "b"}}});
    EXPECT_EQ(ok_text(run(tool, {{"title", "Refactor"}, {"tasks", two}})),
              "Plan created: \"Refactor\" with 2 task(s).\n\nUse `update_task` to mark tasks as "
              "in_progress or completed as you work through them.");
    // One message covers each kind of bad task, so the cases below differ in input but not in
    // expected text.
    const std::string each =
        "Invalid input: each task must have a valid 'id' (integer) and non-empty 'description'";
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {{{"title", 7}, {"tasks", two}}, "Invalid input: missing 'title' field"},
        {{{"title", "t"}}, "Invalid input: missing or invalid 'tasks' field"},
        {{{"title", "t"}, {"tasks", json::array()}}, "Invalid input: 'tasks' must not be empty"},
        {{{"title", "t"}, {"tasks", {{{"id", 1}, {"description", "   "}}}}}, each},
        {{{"title", "t"}, {"tasks", {{{"id", 1.0}, {"description", "d"}}}}}, each},
        {{{"title", "t"}, {"tasks", {{{"id", -1}, {"description", "d"}}}}}, each},
        {{{"title", "t"}, {"tasks", {{{"id", "1"}, {"description", "d"}}}}}, each},
        {{{"title", "t"}, {"tasks", {"x"}}}, each},
    };
    // A title of the wrong type counts as missing. For ids, 1.0 is refused although it is a whole
    // number, because JSON reads it as floating point; "1" and -1 are refused too. A description
    // of blanks counts as empty.
    for (const auto& c : cases) EXPECT_EQ(err_text(run(tool, c.args)), c.error) << c.args.dump();
}

TEST(UpdateTask, ChecksArgumentsThenTheActivePlan) {
    // Shared with the tool, so a plan set later through this pointer is the one the tool checks
    // against.
    auto plan = std::make_shared<ActivePlan>();
    UpdateTaskTool tool(plan);
    // No plan exists yet, but the first errors are about the arguments: these are checked before
    // the plan is looked at. The missing plan is reported once id and status are both valid.
    EXPECT_EQ(err_text(run(tool, {{"id", "x"}})), "Invalid input: missing or invalid 'id' field");
    EXPECT_EQ(err_text(run(tool, {{"id", 3}})), "Invalid input: missing 'status' field");
    // "Completed" is refused, so the status is matched with its exact case.
    for (auto bad : {"done", "Completed"})
        EXPECT_EQ(err_text(run(tool, {{"id", 3}, {"status", bad}})),
                  std::string("Invalid input: invalid status '") + bad +
                      "': must be one of pending, in_progress, completed, skipped");
    EXPECT_EQ(err_text(run(tool, {{"id", 3}, {"status", "completed"}})),
              "Invalid input: no active plan: call create_plan first");
    plan->set(parse_plan_args(
        R"({"title":"T","tasks":[{"id":3,"description":"x"},{"id":-1,"description":"y"}]})"));
    ASSERT_TRUE(plan->get().has_value());
    // The task with id -1 is dropped and the rest of the plan is kept. This parser is more lenient
    // than create_plan, which refuses the whole call for such a task.
    EXPECT_EQ(plan->get()->tasks.size(), 1u);
    EXPECT_EQ(ok_text(run(tool, {{"id", 3}, {"status", "completed"}})),
              "Task #3 marked as completed.");
    EXPECT_EQ(err_text(run(tool, {{"id", 4}, {"status", "completed"}})),
              "Invalid input: no task with id 4 in the active plan");
    // apply_update takes the arguments as JSON text and tells by its result whether a task was
    // changed: true for id 3, false for id 9, which the plan does not have.
    EXPECT_TRUE(plan->apply_update(R"({"id":3,"status":"in_progress"})"));
    EXPECT_EQ(plan->get()->tasks[0].status, PlanTaskStatus::InProgress);
    EXPECT_FALSE(plan->apply_update(R"({"id":9,"status":"completed"})"));
    // A bad title, unlike a bad task, makes the whole plan unusable.
    EXPECT_FALSE(
        parse_plan_args(R"({"title":7,"tasks":[{"id":1,"description":"x"}]})").has_value());
}

TEST(BuiltinTools, RegistersTheToolsOfThisModuleWithTheirCategories) {
    auto r = ToolRegistry::with_builtin_tools();
    struct Case {
        const char* name;
        ToolCategory category;
    } cases[] = {{"write_file", ToolCategory::FileWrite},  {"glob", ToolCategory::ReadOnly},
                 {"grep", ToolCategory::ReadOnly},         {"ls", ToolCategory::ReadOnly},
                 {"MultiEdit", ToolCategory::FileWrite},   {"create_plan", ToolCategory::FileWrite},
                 {"update_task", ToolCategory::FileWrite}, {"exec_shell", ToolCategory::SideEffect},
                 {"undo_file", ToolCategory::FileWrite}};
    EXPECT_GE(r.size(), std::size(cases));  // other modules add theirs to the same set
    for (const auto& c : cases) {
        auto t = r.get_ref(c.name);
        // Fatal, since the lines below use the pointer.
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(t->category(), c.category) << c.name;
        EXPECT_FALSE(t->daily_disabled());
        // Asked for twice to show that the schema does not change from one call to the next.
        EXPECT_EQ(t->input_schema(), t->input_schema());
        EXPECT_EQ(t->input_schema()["type"], "object");
    }
    set_backup_function(nullptr);  // building the set installed the real backups
    // The wrapper answers with the new category and passes the name through, so a tool can be
    // reclassified without being renamed.
    auto wrapped = with_category(r.get("glob"), ToolCategory::FileWrite);
    EXPECT_EQ(wrapped->category(), ToolCategory::FileWrite);
    EXPECT_EQ(wrapped->name(), "glob");
}

namespace {

// A job table the test changes while a wait runs.
struct Jobs {
    std::mutex mu;  // guards list and first_look
    std::vector<JobSnapshot> list;
    // Fulfilled by the first call of the lister. A test that waits on its future knows that the
    // wait has taken its first look at the jobs.
    std::promise<void> first_look;
    // A promise can be fulfilled once, and a second set_value would throw, while the lister is
    // called again and again during a wait.
    bool looked = false;
    // The returned function keeps a pointer to this object, so the Jobs must outlive the tool that
    // holds it. Each call hands out a copy made under the lock, and the tool can read that while
    // the test replaces the list.
    JobLister lister() {
        return [this] {
            std::lock_guard lk(mu);
            if (!looked) {
                looked = true;
                first_look.set_value();
            }
            return list;
        };
    }
    void set(std::vector<JobSnapshot> l) {
        std::lock_guard lk(mu);
        list = std::move(l);
    }
};

using S = JobSnapshot::State;

}  // namespace

TEST(WaitTool, WakesForJobsThatFinishDuringTheWaitOnly) {
    Jobs jobs;
    // job-1's end was told to the model before: it is not news.
    jobs.set({{"job-3", S::Running, 0}, {"job-2", S::Running, 0}, {"job-1", S::Killed, 0, true}});
    // The last argument is the length of one "second" of the tool, so the 600 seconds asked for
    // below last a minute at most if no wake comes.
    WaitTool tool(jobs.lister(), nullptr, 100ms);
    auto looked = jobs.first_look.get_future();
    // Filled in by the thread and read after join, which orders the two accesses; no lock is
    // needed.
    std::optional<ToolResult> r;
    std::thread t([&] { r = run(tool, {{"duration_secs", 600}}); });
    // Without this the jobs might be changed before the first look. They would then have ended
    // before the wait, which is another case than the one tested here.
    looked.wait();
    // The last number decides the sign in the reply: job-3 ends with 1 and gets the warning, job-2
    // ends with 0 and gets the tick. The flag on job-1 marks it as already told, so it stays out.
    jobs.set(
        {{"job-3", S::Completed, 1}, {"job-2", S::Completed, 0}, {"job-1", S::Killed, 0, true}});
    t.join();
    auto text = ok_text(*r);
    EXPECT_TRUE(text.starts_with("🔔 Waking up after ")) << text;
    // The number of seconds depends on the machine, so the text is compared from the "s" after it.
    EXPECT_NE(
        text.find("s — background job(s) completed:\n⚠️ `job-3`\n✅ `job-2`\n\nYou can now "
                  "retrieve results with `run_background` (operation=result) and continue "
                  "working."),
        std::string::npos)
        << text;
}

// A job (or background agent) that ended just before the wait began, and was not yet told to the
// model, ends the wait at once; told by that answer, it does not end the next wait.
TEST(WaitTool, CountsAJobThatEndedBeforeTheWaitUntilItIsTold) {
    Jobs jobs;
    jobs.set({{"job-2", S::AgentCompleted, 0}, {"job-1", S::Completed, 0}});
    // Called by the tool for a job it has told about. It takes the same mutex as the lister, which
    // is not recursive, so the two must run one after the other and never nested.
    auto mark = [&](const std::string& id) {
        std::lock_guard lk(jobs.mu);
        for (auto& j : jobs.list)
            if (j.id == id) j.reported = true;
    };
    WaitTool tool(jobs.lister(), nullptr, 1ms, mark);
    // A second is a millisecond here: the wake says how many passed, which a loaded machine
    // may make more than none; that it woke, and not ran out, is what counts.
    auto text = ok_text(run(tool, {{"duration_secs", 600}}));
    EXPECT_TRUE(text.starts_with("🔔 Waking up after ")) << text;
    EXPECT_NE(text.find("s — background job(s) completed:\n🤖 `job-2`\n✅ `job-1`"),
              std::string::npos)
        << text;
    // Both jobs are still in the list, now marked as reported, so nothing ends this wait early and
    // it runs its full 8 seconds, which last 8 milliseconds here.
    text = ok_text(run(tool, {{"duration_secs", 8}}));
    EXPECT_TRUE(text.starts_with("⏰ Wait complete — 8s elapsed")) << text;
}

TEST(WaitTool, ASignalAfterTheStartIsNeverMissedAndRepeatsTheAwaitedList) {
    Jobs jobs;
    auto notify = std::make_shared<zv::Notify>();
    WaitTool tool(jobs.lister(), notify, 100ms);
    auto looked = jobs.first_look.get_future();
    std::optional<ToolResult> r;
    std::thread t([&] {
        // Entries that are no usable result number are left out without an error: "a" and -1
        // vanish, and the reply repeats [3, 4].
        r = run(tool, {{"duration_secs", 600}, {"wait_for_agent_results", {3, "a", -1, 4}}});
    });
    looked.wait();  // the wait has begun; it may be checking jobs right now
    // The signal may fall between a look at the jobs and the sleep after it. A wait that began to
    // listen only when going to sleep would miss it, run to its deadline and fail the check below
    // with another text.
    notify->notify_waiters();
    t.join();
    EXPECT_TRUE(ok_text(*r).ends_with(
        "s — sub-agent(s) completed!\n\nUse `agent_results(query_new=true)` to see newly completed "
        "results, or `inject_agent_result(resultNum=<N>)` to bring a result into the "
        "conversation.\n\n⏳ Waiting for agent results [3, 4] — check with "
        "`agent_results(query_available=true)` and if not all done, call `wait` again."))
        << ok_text(*r);
}

TEST(WaitTool, DeadlineTextDefaultsAndClamping) {
    Jobs jobs;
    WaitTool tool(jobs.lister(), nullptr, 1ms);
    // With no arguments, no jobs and no notifier, nothing but the deadline can end the wait, which
    // shows the default duration and reason.
    EXPECT_TRUE(ok_text(run(tool, json::object()))
                    .starts_with("⏰ Wait complete — 120s elapsed (max 120s).\nReason: waiting for "
                                 "background work\n\nNo background job completed"));
    struct Case {
        json duration;
        const char* max;
    } cases[] = {{1, "(max 5s)"},
                 {9999, "(max 600s)"},
                 {-3, "(max 120s)"},
                 {7.5, "(max 120s)"},
                 {"60", "(max 120s)"}};
    // Whole positive numbers are moved into the range 5 to 600: 1 becomes 5 and 9999 becomes 600.
    // Others are not clamped but replaced by the default, so -3 gives 120 and not 5, and so do 7.5
    // and the text "60".
    for (const auto& c : cases) {
        auto text = ok_text(run(tool, {{"duration_secs", c.duration}, {"reason", ""}}));
        EXPECT_NE(text.find(c.max), std::string::npos) << c.duration.dump() << text;
        // An empty reason is kept as given; the default text stands in only when the field is
        // absent.
        EXPECT_NE(text.find("Reason: \n"), std::string::npos);
    }
}
