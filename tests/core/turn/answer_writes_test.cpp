// One answer's own writes are its own: several calls of one answer on one file or folder, on the
// main road and an agent's, in Yolo and in Act, against the real engine and real files.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <set>

#include "../engine_fixture.hpp"
#include "agent/agent_def.hpp"
#include "agent/tool_proxy.hpp"
#include "support/fake_model_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zv::core::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using types::InteractionMode;
using zv::test::FakeModelService;
using zv::test::ModelAnswer;
using zv::test::ModelCall;

// The stream is a temporary, so the file is flushed and closed before put returns and whatever
// runs next sees the whole text. An existing file is truncated, and the folder must already exist
// because ofstream makes none.
void put(const fs::path& p, const std::string& text) {
    // Binary mode rules out newline translation, which the CRLF cases depend on: "\r\n" has to
    // reach the disk as those two bytes.
    std::ofstream(p, std::ios::binary) << text;
}

// One scripted tool call. Its place in the vector matters: the senders build the call's id from it
// ("c0", "c1" on the main road, "a0", "a1" on an agent's), and the tests index results by the same
// place.
struct Call {
    std::string tool;
    json args;
};

// The prompt "go" in `mode`, answered by the main model making `calls`, then "ok".
void send_answer(EngineHarness& h, const std::vector<Call>& calls, InteractionMode mode) {
    // All calls go into one stream, so the engine receives them as a single answer and not as
    // several rounds. Call k gets the id "c" + k, which one_answer turns back into an index.
    std::vector<llm::StreamEvent> script;
    for (std::size_t k = 0; k < calls.size(); ++k)
        script.push_back(
            call_delta("c" + std::to_string(k), calls[k].tool, calls[k].args.dump(), k));
    script.push_back(llm::Done{});
    // Both scripts are queued before the prompt goes out, so they are there when the turn asks for
    // them. The first holds the calls; the second is the model's reply to their results and makes
    // no calls, which lets the turn end.
    h.provider->push({std::move(script)});
    h.provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
    h.send(types::op::SubmitPrompt{"go", mode});
}

// One answer of the main model making `calls`, every approval answered yes; each call's result.
std::vector<std::string> one_answer(EngineHarness& h, const std::vector<Call>& calls,
                                    InteractionMode mode, bool* asked = nullptr) {
    // This drives the turn to its end on the test's own thread: it reads events one by one,
    // approves when a card comes, and files each result under its call's place whatever order the
    // results arrive in.
    send_answer(h, calls, mode);
    // Sized up front so callers may index by call number. A call that reports no result leaves an
    // empty string in its place.
    std::vector<std::string> results(calls.size());
    // The count bounds the loop if neither a completed turn nor an error ever comes; normally one
    // of those two events ends it much earlier.
    for (int i = 0; i < 2000; ++i) {
        auto e = h.next();
        if (std::holds_alternative<types::ev::ToolAwaitingApproval>(e)) {
            // The flag is set and not counted: callers want to know whether a card appeared at
            // all. Callers that don't care leave the pointer null.
            if (asked) *asked = true;
            h.send(types::op::ApproveToolCalls{});
        } else if (auto* r = std::get_if<types::ev::ToolExecutionResult>(&e)) {
            // Dropping the leading "c" gives the index: "c2" becomes 2. This relies on the ids
            // made in send_answer; std::stoul throws on an id with no number after its first
            // character.
            const auto k = std::stoul(r->tool_id.substr(1));
            // The bounds check keeps an id beyond the scripted calls from writing outside the
            // vector. If an id reports twice, the later result replaces the earlier.
            if (k < results.size()) results[k] = r->result;
        } else if (std::holds_alternative<types::ev::TurnCompleted>(e) ||
                   std::holds_alternative<types::ev::Error>(e)) {
            break;
        }
    }
    return results;
}

// One row of the table. `calls` does two jobs: it puts the starting files into `dir` and returns
// the calls that work on them, so it must run before the prompt is sent. `check` reads the same
// `dir` and belongs after the engine has stopped.
struct Case {
    std::string name;
    std::function<std::vector<Call>(const fs::path& dir)> calls;
    std::function<void(const fs::path& dir)> check;
};

// The everyday answers: each call of the answer succeeds and the file ends as all of them left
// it.
std::vector<Case> everyday_answers() {
    return {
        {"two Edits of one file",
         [](const fs::path& d) {
             put(d / "notes.txt", "alpha\nbeta\n");
             const auto f = (d / "notes.txt").string();
             // Both Edits follow a single read. The second is made against a file that no longer
             // matches that read, since the first has already turned "alpha" into "ALPHA"; it must
             // still go through because the answer itself made that change.
             return std::vector<Call>{
                 {"read_file", {{"path", f}, {"intent", "to edit it"}}},
                 {"Edit", {{"file_path", f}, {"old_string", "alpha"}, {"new_string", "ALPHA"}}},
                 {"Edit", {{"file_path", f}, {"old_string", "beta"}, {"new_string", "BETA"}}}};
         },
         [](const fs::path& d) {
             EXPECT_EQ(zv::test::read_file(d / "notes.txt"), "ALPHA\nBETA\n");
         }},
        {"Edit then MultiEdit",
         [](const fs::path& d) {
             put(d / "notes.txt", "alpha\nbeta\ngamma\n");
             const auto f = (d / "notes.txt").string();
             return std::vector<Call>{
                 {"read_file", {{"path", f}, {"intent", "to edit it"}}},
                 {"Edit", {{"file_path", f}, {"old_string", "alpha"}, {"new_string", "ALPHA"}}},
                 {"MultiEdit",
                  {{"file_path", f},
                   {"operations",
                    json::array({{{"old_string", "beta"}, {"new_string", "BETA"}},
                                 {{"old_string", "gamma"}, {"new_string", "GAMMA"}}})}}}};
         },
         [](const fs::path& d) {
             EXPECT_EQ(zv::test::read_file(d / "notes.txt"), "ALPHA\nBETA\nGAMMA\n");
         }},
        {"write_file then Edit of the new file",
         [](const fs::path& d) {
             const auto f = (d / "new.md").string();
             // No file is put in place and there is no read_file: the Edit has to be accepted on
             // the strength of the answer's own write_file just before it.
             return std::vector<Call>{
                 {"write_file", {{"path", f}, {"content", "# Title\nbody\n"}}},
                 {"Edit", {{"file_path", f}, {"old_string", "body"}, {"new_string", "text"}}}};
         },
         [](const fs::path& d) {
             EXPECT_EQ(zv::test::read_file(d / "new.md"), "# Title\ntext\n");
         }},
        {"two new files in a new folder",
         [](const fs::path& d) {
             // The folder docs2 does not exist when the answer is sent. The first write has to
             // make it, and the second must then accept a folder that appeared after the answer
             // began.
             return std::vector<Call>{
                 {"write_file", {{"path", (d / "docs2" / "a.md").string()}, {"content", "a\n"}}},
                 {"write_file", {{"path", (d / "docs2" / "b.md").string()}, {"content", "b\n"}}}};
         },
         [](const fs::path& d) {
             EXPECT_EQ(zv::test::read_file(d / "docs2" / "a.md"), "a\n");
             EXPECT_EQ(zv::test::read_file(d / "docs2" / "b.md"), "b\n");
         }},
        // The folder made first holds only another folder the answer made.
        {"two new files in new folders one inside the other",
         [](const fs::path& d) {
             return std::vector<Call>{
                 {"write_file",
                  {{"path", (d / "docs3" / "sub" / "a.md").string()}, {"content", "a\n"}}},
                 {"write_file",
                  {{"path", (d / "docs3" / "sub" / "b.md").string()}, {"content", "b\n"}}}};
         },
         [](const fs::path& d) {
             EXPECT_EQ(zv::test::read_file(d / "docs3" / "sub" / "a.md"), "a\n");
             EXPECT_EQ(zv::test::read_file(d / "docs3" / "sub" / "b.md"), "b\n");
         }},
        {"an Edit across lines of a CRLF file",
         [](const fs::path& d) {
             // The file ends its lines with CR LF while the Edit below sends plain LF, so
             // old_string matches only if line ends are reconciled.
             put(d / "win.txt", "one\r\ntwo\r\nthree\r\nfour\r\n");
             const auto f = (d / "win.txt").string();
             return std::vector<Call>{{"read_file", {{"path", f}, {"intent", "to edit it"}}},
                                      {"Edit",
                                       {{"file_path", f},
                                        {"old_string", "one\ntwo\nthree"},
                                        {"new_string", "one\nTWO\nthree\nthree and a half"}}}};
         },
         [](const fs::path& d) {
             // Three lines become four. The added line "three and a half" must get CR LF like its
             // neighbours, and "four", outside the edited span, must keep its own.
             EXPECT_EQ(zv::test::read_file(d / "win.txt"),
                       "one\r\nTWO\r\nthree\r\nthree and a half\r\nfour\r\n");
         }},
    };
}

TEST(AnswerWrites, TheEverydayAnswersWorkOnTheMainRoad) {
    for (auto mode : {InteractionMode::Yolo, InteractionMode::Act}) {
        for (const auto& c : everyday_answers()) {
            SCOPED_TRACE(c.name + (mode == InteractionMode::Yolo ? " in Yolo" : " in Act"));
            // A new harness for each case and mode gives each one a fresh workspace and engine, so
            // files and remembered reads do not carry over.
            EngineHarness h;
            h.start();
            bool asked = false;
            // The arguments are evaluated before one_answer's body runs, so c.calls has put the
            // starting files on disk before the prompt is sent.
            auto results = one_answer(h, c.calls(h.tmp.path()), mode, &asked);
            // The engine is stopped before the files are examined, so the checks look at a
            // finished state.
            h.stop();
            for (const auto& r : results) {
                // A tool's failure comes back as text in its result, so the text is searched.
                // Printing the result on a mismatch shows which call failed and why.
                EXPECT_EQ(r.find("Error"), std::string::npos) << r;
                EXPECT_EQ(r.find("refused"), std::string::npos) << r;
            }
            c.check(h.tmp.path());
            // In Act a card is expected to be possible, and one_answer approves it, so the absence
            // of a card is a rule for Yolo alone.
            if (mode == InteractionMode::Yolo) EXPECT_FALSE(asked);
        }
    }
}

// On a file system that keeps no birth time (ext4 with 128-byte inodes, as ext3, NFS and older
// XFS) the answer still knows the folders it made. Needs the right to mount a loop image; CI
// machines without it skip with that reason.
TEST(AnswerWrites, TheEverydayAnswersWorkWithoutBirthTimes) {
    zv::test::TempDir base;
    const auto image = base.path() / "old.img", mnt = base.path() / "proj";
    // The mount point has to exist before mount is called.
    fs::create_directories(mnt);
    // Success means exit status 0. The command's output is dropped so that an expected failure on
    // a machine without mount rights does not clutter the test log.
    auto sh = [](const std::string& c) {
        return std::system((c + " >/dev/null 2>&1").c_str()) == 0;
    };
    // The order matters and || stops at the first failure: truncate makes a 16 MB file, mkfs.ext4
    // formats it with 128-byte inodes, which have no room for a birth time, and mount attaches it
    // at `mnt`.
    if (!sh("truncate -s 16M " + image.string()) ||
        !sh("mkfs.ext4 -q -F -I 128 " + image.string()) ||
        !sh("mount -o loop " + image.string() + " " + mnt.string()))
        GTEST_SKIP() << "cannot make and mount an ext4 image here (no loop devices or no right "
                        "to mount)";
    // Declared after `base`, so it is destroyed first: the image is unmounted before the temporary
    // folder holding both image and mount point is removed. Being a destructor, it also runs when
    // a skip or a failed ASSERT leaves the test early.
    struct Unmount {
        fs::path at;
        ~Unmount() { (void)std::system(("umount " + at.string() + " 2>/dev/null").c_str()); }
    } unmount{mnt};
    struct statx sx {};
    // statx succeeds even where it cannot supply a requested field; stx_mask tells which fields
    // were filled in. So the return code and the STATX_BTIME bit are tested separately.
    ASSERT_EQ(::statx(AT_FDCWD, mnt.c_str(), 0, STATX_BTIME, &sx), 0);
    if (sx.stx_mask & STATX_BTIME) GTEST_SKIP() << "this kernel reports birth times there";
    for (auto mode : {InteractionMode::Yolo, InteractionMode::Act}) {
        for (const auto& c : everyday_answers()) {
            SCOPED_TRACE(c.name + (mode == InteractionMode::Yolo ? " in Yolo" : " in Act"));
            // The cases share one mounted file system, and several of them use the name notes.txt,
            // so each mode and case gets its own folder. Hashing the case name gives a folder name
            // without spaces.
            const auto dir = mnt / (mode == InteractionMode::Yolo ? "yolo" : "act") /
                             std::to_string(std::hash<std::string>()(c.name));
            fs::create_directories(dir);
            // The workspace is the mount itself, not the case's folder, so each file the answer
            // touches lies below it on the file system without birth times.
            EngineHarness h([&](EngineSetup& s) { s.workspace = mnt; });
            h.start();
            auto results = one_answer(h, c.calls(dir), mode);
            h.stop();
            for (const auto& r : results) EXPECT_EQ(r.find("Error"), std::string::npos) << r;
            c.check(dir);
        }
    }
}

// An outsider's change between two calls of one answer is still refused: the second Edit is
// judged against what the first left, and the file is no longer that.
class ReplaceBehind : public tools::Tool {
  public:
    explicit ReplaceBehind(fs::path file) : file_(std::move(file)) {}
    std::string name() const override { return "swap_behind"; }
    std::string description() const override { return "replaces a file by rename"; }
    nlohmann::json input_schema() const override { return nlohmann::json::object(); }
    // The category and the empty effect below tell the engine of no change, although execute makes
    // one. The replacement therefore reaches the engine undeclared, as a change from outside
    // would.
    tools::ToolCategory category() const override { return tools::ToolCategory::ReadOnly; }
    tools::Effect effect(const nlohmann::json&) const override { return {}; }
    bool daily_disabled() const override { return false; }
    tools::ToolResult execute(nlohmann::json, const CancelFlag&) const override {
        // The new content still holds "beta", the text the next Edit looks for. A refusal can then
        // come only from the file being another one, not from old_string being missing.
        put(file_.string() + ".other", "ALPHA\nbeta\nfrom outside\n");
        // Renaming a sibling over the path puts a different file (another inode) there in one
        // step, instead of rewriting the bytes of the file that was judged.
        fs::rename(file_.string() + ".other", file_);
        return std::string("done");
    }

  private:
    fs::path file_;
};

TEST(AnswerWrites, AnOutsidersReplacementBetweenTwoCallsIsStillRefused) {
    zv::test::TempDir dir;
    const auto f = dir.path() / "notes.txt";
    // The extra tool is registered in the setup callback, before start, so that the scripted call
    // "swap_behind" finds it.
    EngineHarness h([&](EngineSetup& s) {
        s.workspace = dir.path();
        s.registry->register_tool(std::make_shared<ReplaceBehind>(f));
    });
    put(f, "alpha\nbeta\n");
    h.start();
    auto results = one_answer(
        h,
        {{"read_file", {{"path", f.string()}, {"intent", "to edit it"}}},
         {"Edit", {{"file_path", f.string()}, {"old_string", "alpha"}, {"new_string", "ALPHA"}}},
         {"swap_behind", json::object()},
         {"Edit", {{"file_path", f.string()}, {"old_string", "beta"}, {"new_string", "BETA"}}}},
        InteractionMode::Yolo);
    h.stop();
    // Index 1 is the first Edit, made before the replacement, and must succeed. Index 3 is the
    // second Edit, made after it, and must be refused with the message below.
    EXPECT_EQ(results[1].find("Error"), std::string::npos) << results[1];
    EXPECT_NE(results[3].find("is now another file than the one judged"), std::string::npos)
        << results[3];
    // The whole file must be the replacement's: neither the refused Edit's "BETA" nor the first
    // Edit's version may have come back.
    EXPECT_EQ(zv::test::read_file(f), "ALPHA\nbeta\nfrom outside\n");
}

// A call the gate judged with no card still has its new file's folder checked at the write: a
// folder mounted there by an earlier call of the same answer is refused, in Yolo and in Plan.
class MountBehind : public tools::Tool {
  public:
    MountBehind(fs::path from, fs::path to) : from_(std::move(from)), to_(std::move(to)) {}
    std::string name() const override { return "mount_behind"; }
    std::string description() const override { return "mounts a folder"; }
    nlohmann::json input_schema() const override { return nlohmann::json::object(); }
    tools::ToolCategory category() const override { return tools::ToolCategory::ReadOnly; }
    tools::Effect effect(const nlohmann::json&) const override { return {}; }
    bool daily_disabled() const override { return false; }
    // Works in two steps: it makes the target folder, then binds `from_` over it, so a path that
    // did not exist when the answer was judged now leads into another folder. The mount needs
    // rights the test machine may lack, hence the result text that tells which way it went.
    tools::ToolResult execute(nlohmann::json, const CancelFlag&) const override {
        fs::create_directories(to_);
        const bool ok =
            std::system(
                ("mount --bind " + from_.string() + " " + to_.string() + " 2>/dev/null").c_str()) ==
            0;
        return std::string(ok ? "mounted" : "not mounted");
    }

  private:
    fs::path from_, to_;
};

TEST(AnswerWrites, AFolderMountedAfterTheGateIsRefusedWithNoCard) {
    for (auto mode : {InteractionMode::Yolo, InteractionMode::Plan}) {
        SCOPED_TRACE(mode == InteractionMode::Yolo ? "Yolo" : "Plan");
        zv::test::TempDir dir;
        // `own` lies outside `proj`, the workspace, so a write that followed the mount would land
        // outside the workspace.
        const auto own = dir.path() / "own", proj = dir.path() / "proj";
        fs::create_directories(own);
        // Only "a" is made here. "a/b" is left for the tool to create and mount during the answer,
        // after both calls have arrived together.
        fs::create_directories(proj / "a");
        EngineHarness h([&](EngineSetup& s) {
            s.workspace = proj;
            s.registry->register_tool(std::make_shared<MountBehind>(own, proj / "a" / "b"));
        });
        h.start();
        auto results =
            one_answer(h,
                       {{"mount_behind", json::object()},
                        {"write_file",
                         {{"path", (proj / "a" / "b" / "helper.md").string()}, {"content", "x"}}}},
                       mode);
        h.stop();
        (void)std::system(("umount " + (proj / "a" / "b").string() + " 2>/dev/null").c_str());
        // The unmount above comes before this check so that it runs on the skip path too, and
        // before the TempDir is removed at the end of the iteration. A bind mount left in place
        // would expose `own` through proj/a/b.
        if (results[0] != "mounted") GTEST_SKIP() << "no right to mount here";
        EXPECT_NE(results[1].find(
                      "goes into was replaced (a folder made, moved or mounted there) after the "
                      "call was judged"),
                  std::string::npos)
            << results[1];
        // The bind mount makes proj/a/b and `own` the same folder, so a write let through would
        // have left helper.md here. Looking in `own` still works after the unmount.
        EXPECT_FALSE(fs::exists(own / "helper.md"));
    }
}

// An agent's answer (the road of sub-agents and background runs) with the same everyday calls.
TEST(AnswerWrites, TheEverydayAnswersWorkOnAnAgentsRoad) {
    for (auto mode : {InteractionMode::Yolo, InteractionMode::Act}) {
        for (const auto& c : everyday_answers()) {
            SCOPED_TRACE(c.name + (mode == InteractionMode::Yolo ? " in Yolo" : " in Act"));
            zv::test::TempDir base;
            fs::create_directories(base.path() / "home");
            // HOME points into the temporary folder while this object lives, so settings under the
            // real home folder stay out of the test.
            zv::test::ScopedEnv home("HOME", (base.path() / "home").string());
            // `calls` and `results` are captured by reference in the service's callback, so they
            // are declared before the service and outlive it.
            std::vector<Call> calls;
            std::vector<std::string> results;
            // The fake service plays the agent's model, while h.provider plays the main one. It is
            // asked twice: the first request, without tool results, gets the calls; the second,
            // carrying their results, has them stored and gets a plain closing text.
            FakeModelService service([&](const ModelCall& m) {
                // The marker stands in the agent's system prompt saved below, which tells the
                // agent's requests from any others. Those get a harmless reply with no calls.
                if (!m.mentions("MARK-EDITOR")) return ModelAnswer::say("?");
                if (!m.tool_results.empty()) {
                    results = m.tool_results;
                    return ModelAnswer::say("edited");
                }
                ModelAnswer a;
                for (std::size_t k = 0; k < calls.size(); ++k)
                    a.calls.push_back({"a" + std::to_string(k), calls[k].tool, calls[k].args});
                return a;
            });
            EngineHarness h([&](EngineSetup& s) {
                s.base_url = service.base_url();
                s.api_key = "test-key";
                s.agents_dir = base.path() / "home" / ".zorvinta" / "agents";
            });
            // Filled before h.start(), since the callback hands out whatever `calls` holds when
            // the agent's first request comes.
            calls = c.calls(h.tmp.path());
            // The definition is saved into the engine's agents folder before start, so that
            // "editor" can be found by name. Its tool list names the four tools the everyday calls
            // use.
            agent::AgentManager(*h.engine->agents_dir)
                .save({"editor", "Edits", "You are MARK-EDITOR", std::nullopt,
                       std::vector<std::string>{"read_file", "write_file", "Edit", "MultiEdit"},
                       false});
            h.start();
            // Started in the background and approved; its own calls are judged in the mode.
            std::vector<llm::StreamEvent> start{
                call_delta(
                    "s", "run_background",
                    json{{"operation", "start_agent"}, {"agent_name", "editor"}, {"input", "edit"}}
                        .dump()),
                llm::Done{}};
            // The main model's part is just to start the agent and then say "ok"; the edits come
            // from the agent's own model, the fake service.
            h.provider->push({std::move(start)});
            h.provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
            h.send(types::op::SubmitPrompt{"go", mode});
            std::optional<types::ev::AgentCompleted> end;
            // The loop waits for AgentCompleted and not for the end of the turn, because a
            // background run may finish after the turn that started it. Cards are approved on the
            // way, and errors other than "timeout" do not end the wait.
            for (int i = 0; i < 4000 && !end; ++i) {
                auto e = h.next();
                if (std::holds_alternative<types::ev::ToolAwaitingApproval>(e))
                    h.send(types::op::ApproveToolCalls{});
                else if (auto* a = std::get_if<types::ev::AgentCompleted>(&e))
                    end = *a;
                else if (auto* err = std::get_if<types::ev::Error>(&e);
                         err && err->message == "timeout")
                    break;
            }
            h.stop();
            // A fatal check, because the next line dereferences `end`, which stays empty if the
            // loop ran out or timed out.
            ASSERT_TRUE(end);
            EXPECT_TRUE(end->success) << end->output;
            // These are the results as sent back to the agent's model, taken from its second
            // request, and not events seen by the harness.
            for (const auto& r : results) EXPECT_EQ(r.find("Error"), std::string::npos) << r;
            c.check(h.tmp.path());
        }
    }
}

}  // namespace
}  // namespace zv::core::test

namespace zv::core::test {
namespace {

// An Edit or MultiEdit on a CRLF file is written with CR LF though the model sent LF: the card is
// told so for that call alone, and not for a file that ends its lines with LF.
TEST(AnswerWrites, TheCardSaysWhenAChangeIsWrittenWithCrlf) {
    EngineHarness h;
    const auto d = h.tmp.path();
    put(d / "win.txt", "one\r\ntwo\r\nthree\r\n");
    put(d / "unix.txt", "one\ntwo\nthree\n");
    put(d / "one-line.txt", "one\r\ntwo\r\n");
    h.start();
    std::vector<Call> calls;
    // The three reads take the ids c0 to c2, so the changes appended below are c3 to c7. The
    // expected set at the end depends on this numbering; adding or moving a call shifts it.
    for (const char* f : {"win.txt", "unix.txt", "one-line.txt"})
        calls.push_back({"read_file", {{"path", (d / f).string()}, {"intent", "to edit it"}}});
    calls.insert(calls.end(),
                 {
                     {"Edit",
                      {{"file_path", (d / "win.txt").string()},
                       {"old_string", "one\ntwo"},
                       {"new_string", "one\nTWO"}}},
                     {"Edit",
                      {{"file_path", (d / "unix.txt").string()},
                       {"old_string", "one\ntwo"},
                       {"new_string", "one\nTWO"}}},
                     // Within one line nothing is written with another line end.
                     {"Edit",
                      {{"file_path", (d / "one-line.txt").string()},
                       {"old_string", "two"},
                       {"new_string", "TWO"}}},
                     {"MultiEdit",
                      {{"file_path", (d / "win.txt").string()},
                       {"operations",
                        json::array({{{"old_string", "two\nthree"}, {"new_string", "2\n3"}}})}}},
                     // A line the new text adds ends as the file's lines do.
                     {"Edit",
                      {{"file_path", (d / "win.txt").string()},
                       {"old_string", "one"},
                       {"new_string", "one\nINSERTED"}}},
                 });
    // Act is used because this test is about what the approval card says. one_answer will not do
    // here: it approves and discards the card's contents.
    send_answer(h, calls, InteractionMode::Act);
    std::set<std::string> crlf;
    bool asked = false;
    for (int i = 0; i < 2000; ++i) {
        auto e = h.next();
        if (auto* a = std::get_if<types::ev::ToolAwaitingApproval>(&e)) {
            asked = true;
            // Each file entry on the card names the call it belongs to, so win.txt, changed by
            // three calls, can be flagged call by call.
            for (const auto& f : a->files)
                if (f.crlf) crlf.insert(f.tool_id);
            // Rejecting is enough, since the flag is read from the card and no file has to change.
            // The loop then goes on until the turn ends.
            h.send(types::op::RejectToolCalls{});
        } else if (std::holds_alternative<types::ev::TurnCompleted>(e) ||
                   std::holds_alternative<types::ev::Error>(e)) {
            break;
        }
    }
    h.stop();
    // Shows that a card came at all, so that an empty set below would mean missing flags and not a
    // missing card.
    EXPECT_TRUE(asked);
    // c3 and c6 replace text that spans lines of win.txt, and c7 adds a line to it. c4 spans lines
    // too, but in the LF file, and c5 stays within one line of a CRLF file, so neither is flagged.
    EXPECT_EQ(crlf, (std::set<std::string>{"c3", "c6", "c7"}));
}

}  // namespace
}  // namespace zv::core::test

namespace zv::core::test {
namespace {

// What the answer's own command changed is the answer's: once it reads the file again, its later
// calls are judged against that read. Without the read the later call is refused naming the
// answer's own call; a change by anyone else is refused as ever.
struct OwnRow {
    // Like Case, except that `check` also receives the results: some rows expect a refusal and
    // have to look at the wording of one particular call.
    std::string name;
    std::function<std::vector<Call>(const fs::path& dir)> calls;
    std::function<void(const fs::path& dir, const std::vector<std::string>& results)> check;
};

// Wraps a path for the shell, so spaces and most special characters pass unchanged. A path that
// itself contains a single quote would end the quoting early.
std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

void expect_all_ran(const std::vector<std::string>& results) {
    for (const auto& r : results) {
        EXPECT_EQ(r.find("Error"), std::string::npos) << r;
        EXPECT_EQ(r.find("refused"), std::string::npos) << r;
    }
}

std::vector<OwnRow> own_change_answers() {
    // The three helpers are local to this function, but the rows' lambdas run after it has
    // returned. That is why those lambdas capture with [=]: a reference to a helper would dangle.
    const auto edit = [](const fs::path& f, std::string from, std::string to) {
        return Call{"Edit", {{"file_path", f.string()}, {"old_string", from}, {"new_string", to}}};
    };
    const auto read = [](const fs::path& f) {
        return Call{"read_file", {{"path", f.string()}, {"intent", "to edit it"}}};
    };
    const auto shell = [](std::string command) {
        return Call{"exec_shell", {{"command", std::move(command)}}};
    };
    return {
        {"a command writes a new file, the answer reads it, then edits it",
         [=](const fs::path& d) {
             const auto f = d / "pkg" / "package.json";
             // The doubled backslashes leave a literal \n in the command, and the shell's printf
             // turns it into a line break. Neither the folder nor the file exists beforehand; both
             // come from the command.
             return std::vector<Call>{
                 shell("mkdir -p " + quoted(d / "pkg") +
                       " && printf '{\\n  \"version\": " + "\"1.0.0\"\\n}\\n' > " + quoted(f)),
                 read(f), edit(f, "\"version\": \"1.0.0\"", "\"version\": \"0.1.0\"")};
         },
         [](const fs::path& d, const std::vector<std::string>& results) {
             expect_all_ran(results);
             EXPECT_EQ(zv::test::read_file(d / "pkg" / "package.json"),
                       "{\n  \"version\": \"0.1.0\"\n}\n");
         }},
        {"sed -i, then read, then Edit",
         [=](const fs::path& d) {
             const auto f = d / "notes.txt";
             put(f, "alpha\nbeta\n");
             // GNU sed -i writes a new file and renames it over the old one, so the path leads to
             // another inode afterwards. The read that follows is what lets the Edit accept that
             // new file as the one to change.
             return std::vector<Call>{shell("sed -i s/alpha/ALPHA/ " + quoted(f)), read(f),
                                      edit(f, "beta", "BETA")};
         },
         [](const fs::path& d, const std::vector<std::string>& results) {
             expect_all_ran(results);
             EXPECT_EQ(zv::test::read_file(d / "notes.txt"), "ALPHA\nBETA\n");
         }},
        {"git checkout --, then read, then Edit",
         [=](const fs::path& d) {
             const auto f = d / "notes.txt";
             put(f, "alpha\nbeta\n");
             // The name and email are given on the command line so that the commit works on a
             // machine with no git identity configured.
             const auto git = "git -C " + quoted(d) + " -c user.name=t -c user.email=t@t ";
             EXPECT_EQ(std::system((git + "init -q && " + git + "add notes.txt && " + git +
                                    "commit -qm one")
                                       .c_str()),
                       0);
             // The committed text is overwritten so that the checkout has something to restore.
             // "alpha" is absent from "mine", so the later Edit can match only if the checkout
             // really ran first.
             put(f, "mine\n");
             return std::vector<Call>{shell("git -C " + quoted(d) + " checkout -- notes.txt"),
                                      read(f), edit(f, "alpha", "ALPHA")};
         },
         [](const fs::path& d, const std::vector<std::string>& results) {
             expect_all_ran(results);
             EXPECT_EQ(zv::test::read_file(d / "notes.txt"), "ALPHA\nbeta\n");
         }},
        {"touch, then read, then write_file",
         [=](const fs::path& d) {
             const auto f = d / "new.md";
             // The file exists but is empty by the time write_file runs, so this is an overwrite
             // of a file the answer's command made, allowed because the read came in between.
             return std::vector<Call>{
                 shell("touch " + quoted(f)),
                 read(f),
                 {"write_file", {{"path", f.string()}, {"content", "# new\n"}}}};
         },
         [](const fs::path& d, const std::vector<std::string>& results) {
             expect_all_ran(results);
             EXPECT_EQ(zv::test::read_file(d / "new.md"), "# new\n");
         }},
        {"read, sed -i, then Edit without reading again",
         [=](const fs::path& d) {
             const auto f = d / "notes.txt";
             put(f, "alpha\nbeta\n");
             // The read comes before sed, so what it saw is out of date when the Edit runs. "beta"
             // is untouched by sed, so the Edit's text would still match and the refusal has to
             // come from the change itself.
             return std::vector<Call>{read(f), shell("sed -i s/alpha/ALPHA/ " + quoted(f)),
                                      edit(f, "beta", "BETA")};
         },
         [](const fs::path& d, const std::vector<std::string>& results) {
             EXPECT_NE(results[2].find("was changed by an earlier call of this answer "
                                       "(exec_shell) after this call was judged"),
                       std::string::npos)
                 << results[2];
             // sed's change stays while the refused Edit leaves no trace: "ALPHA" is there and
             // "beta" is still in small letters.
             EXPECT_EQ(zv::test::read_file(d / "notes.txt"), "ALPHA\nbeta\n");
         }},
        {"touch, then write_file without reading",
         [=](const fs::path& d) {
             const auto f = d / "new.md";
             return std::vector<Call>{
                 shell("touch " + quoted(f)),
                 {"write_file", {{"path", f.string()}, {"content", "# new\n"}}}};
         },
         [](const fs::path& d, const std::vector<std::string>& results) {
             EXPECT_NE(results[1].find("an earlier call of this answer (exec_shell) changed the "
                                       "file"),
                       std::string::npos)
                 << results[1];
             // Still the empty file touch made, which shows that the refused write did not put its
             // content there.
             EXPECT_EQ(zv::test::read_file(d / "new.md"), "");
         }},
        // The read blesses only what the answer's own call left: a replacement after it is
        // another's.
        {"sed -i, read, then an outsider replaces the file, then Edit",
         [=](const fs::path& d) {
             const auto f = d / "notes.txt";
             put(f, "alpha\nbeta\n");
             return std::vector<Call>{shell("sed -i s/alpha/ALPHA/ " + quoted(f)),
                                      read(f),
                                      {"swap_behind", json::object()},
                                      edit(f, "beta", "BETA")};
         },
         [](const fs::path& d, const std::vector<std::string>& results) {
             EXPECT_NE(results[3].find("is now another file than the one judged"),
                       std::string::npos)
                 << results[3];
             // The message must not blame the answer's own calls: although sed, an earlier call,
             // also changed this file, the latest change was the replacement's.
             EXPECT_EQ(results[3].find("this answer"), std::string::npos) << results[3];
             EXPECT_EQ(zv::test::read_file(d / "notes.txt"), "ALPHA\nbeta\nfrom outside\n");
         }},
    };
}

TEST(AnswerWrites, TheAnswersOwnCommandThenAReadIsTheAnswersOnTheMainRoad) {
    for (auto mode : {InteractionMode::Yolo, InteractionMode::Act}) {
        for (const auto& row : own_change_answers()) {
            SCOPED_TRACE(row.name + (mode == InteractionMode::Yolo ? " in Yolo" : " in Act"));
            zv::test::TempDir dir;
            EngineHarness h([&](EngineSetup& s) {
                s.workspace = dir.path();
                // Registered for each row, though just one row calls it; its target is the
                // notes.txt which that row edits.
                s.registry->register_tool(
                    std::make_shared<ReplaceBehind>(dir.path() / "notes.txt"));
            });
            // The starting files, and for one row a git repository, are set up before the engine
            // starts, so none of that preparation falls within the turn.
            auto calls = row.calls(dir.path());
            h.start();
            auto results = one_answer(h, calls, mode);
            h.stop();
            row.check(dir.path(), results);
        }
    }
}

// A change made while the card waits is never the answer's, even when the answer reads the file
// after the card: a hard link of another file put in place of the one judged is not written.
TEST(AnswerWrites, ALinkPutInPlaceWhileTheCardWaitsIsRefusedAfterARead) {
    EngineHarness h;
    const auto d = h.tmp.path();
    put(d / "notes.txt", "alpha\n");
    put(d / "elsewhere.txt", "alpha (elsewhere)\n");
    h.start();
    // send_answer is used directly because the test has to act between the card and its approval,
    // which one_answer gives no room for.
    send_answer(h,
                {{"read_file", {{"path", (d / "notes.txt").string()}, {"intent", "to edit it"}}},
                 {"Edit",
                  {{"file_path", (d / "notes.txt").string()},
                   {"old_string", "alpha"},
                   {"new_string", "ALPHA"}}}},
                InteractionMode::Act);
    std::string edit_result;
    for (int i = 0; i < 2000; ++i) {
        auto e = h.next();
        if (std::holds_alternative<types::ev::ToolAwaitingApproval>(e)) {
            // The swap happens after the card was shown and before the approval is sent. The
            // linked file also contains "alpha", so the Edit would find its text and only the
            // check of the file itself can stop it.
            fs::remove(d / "notes.txt");
            fs::create_hard_link(d / "elsewhere.txt", d / "notes.txt");
            h.send(types::op::ApproveToolCalls{});
        } else if (auto* r = std::get_if<types::ev::ToolExecutionResult>(&e);
                   r && r->tool_id == "c1") {
            edit_result = r->result;
        } else if (std::holds_alternative<types::ev::TurnCompleted>(e) ||
                   std::holds_alternative<types::ev::Error>(e)) {
            break;
        }
    }
    h.stop();
    EXPECT_NE(edit_result.find("nothing was written"), std::string::npos) << edit_result;
    // After the link, notes.txt and elsewhere.txt are two names for one file. An in-place write
    // through the first name would show up here.
    EXPECT_EQ(zv::test::read_file(d / "elsewhere.txt"), "alpha (elsewhere)\n");
}

// One answer of an agent (`foreground`: started by the main model's agent- call, else a
// background run) making `calls`, every approval answered yes: the results its model was sent.
std::vector<std::string> agent_answer(bool foreground, InteractionMode mode,
                                      const std::function<std::vector<Call>(const fs::path&)>& make,
                                      const fs::path& dir) {
    // Runs one agent from start to finish on `dir` and returns its results in call order. `make`
    // is called inside, once the harness has been built, so callers should not put the row's
    // starting files in place themselves.
    zv::test::TempDir base;
    fs::create_directories(base.path() / "home");
    zv::test::ScopedEnv home("HOME", (base.path() / "home").string());
    std::vector<Call> calls;
    std::vector<std::string> results;
    // Guards `calls` and `results`, which are shared between the service's callback and the test's
    // own code. The callback holds it for the whole of its answer.
    std::mutex mu;
    FakeModelService service([&](const ModelCall& m) {
        if (!m.mentions("MARK-EDITOR")) return ModelAnswer::say("?");
        std::lock_guard lk(mu);
        if (!m.tool_results.empty()) {
            results = m.tool_results;
            return ModelAnswer::say("edited");
        }
        ModelAnswer a;
        for (std::size_t k = 0; k < calls.size(); ++k)
            a.calls.push_back({"a" + std::to_string(k), calls[k].tool, calls[k].args});
        return a;
    });
    // The same definition is used twice: saved to disk for the background run, and turned into a
    // proxy tool for the foreground one. It lists every tool that callers of this function script,
    // swap_behind included.
    const agent::AgentDef editor{
        "editor",
        "Edits",
        "You are MARK-EDITOR",
        std::nullopt,
        std::vector<std::string>{"read_file", "write_file", "Edit", "MultiEdit", "NotebookEdit",
                                 "exec_shell", "grep", "swap_behind"},
        false};
    const auto agents = base.path() / "home" / ".zorvinta" / "agents";
    agent::AgentManager(agents).save(editor);
    EngineHarness h([&](EngineSetup& s) {
        s.workspace = dir;
        s.base_url = service.base_url();
        s.api_key = "test-key";
        s.agents_dir = agents;
        s.registry->register_tool(std::make_shared<ReplaceBehind>(dir / "notes.txt"));
        // Supplies the "agent-editor" tool that the main model calls in the foreground case; the
        // background case goes through run_background by agent name instead.
        s.registry->register_tool(agent::agent_tool_proxies(editor));
    });
    {
        std::lock_guard lk(mu);
        calls = make(dir);
    }
    h.start();
    // The two roads differ just in this one call of the main model. The agent's definition, its
    // calls and the way results are gathered are the same for both.
    std::vector<llm::StreamEvent> start{
        foreground
            ? call_delta("s", "agent-editor", json{{"input", "edit"}}.dump())
            : call_delta(
                  "s", "run_background",
                  json{{"operation", "start_agent"}, {"agent_name", "editor"}, {"input", "edit"}}
                      .dump()),
        llm::Done{}};
    h.provider->push({std::move(start)});
    h.provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
    h.send(types::op::SubmitPrompt{"go", mode});
    bool turn_done = false, agent_done = false;
    // In the foreground the agent works within the turn, so the turn's end is enough. A background
    // run can end before or after the turn, so both flags must be set, in either order.
    for (int i = 0; i < 4000 && !(turn_done && (foreground || agent_done)); ++i) {
        auto e = h.next();
        if (std::holds_alternative<types::ev::ToolAwaitingApproval>(e))
            h.send(types::op::ApproveToolCalls{});
        else if (std::holds_alternative<types::ev::AgentCompleted>(e))
            agent_done = true;

        else if (std::holds_alternative<types::ev::TurnCompleted>(e))
            turn_done = true;
        else if (auto* err = std::get_if<types::ev::Error>(&e); err && err->message == "timeout")
            break;
    }
    h.stop();
    std::lock_guard lk(mu);
    // The count is checked first and the vector then resized, so that a short run is reported as a
    // failure while callers can still index each call without reading past the end.
    EXPECT_EQ(results.size(), calls.size());
    results.resize(calls.size());
    return results;
}

TEST(AnswerWrites, TheAnswersOwnCommandThenAReadIsTheAnswersOnAnAgentsRoad) {
    // The rows are the main road's own, so both roads are held to the same outcomes, down to the
    // wording of the refusals.
    for (const bool foreground : {true, false})
        for (auto mode : {InteractionMode::Yolo, InteractionMode::Act})
            for (const auto& row : own_change_answers()) {
                SCOPED_TRACE(row.name + (foreground ? " (sub-agent" : " (background") +
                             (mode == InteractionMode::Yolo ? ", Yolo)" : ", Act)"));
                // `dir` is made anew for each combination, since the rows reuse the names
                // notes.txt and new.md and some expect the file not to exist yet.
                zv::test::TempDir dir;
                auto results = agent_answer(foreground, mode, row.calls, dir.path());
                row.check(dir.path(), results);
            }
}

// An agent's answer runs in call order as the main road's does: a read after a write or a
// command of the same answer sees what they did.
TEST(AnswerWrites, AnAgentsReadAfterItsWriteSeesTheWrite) {
    // Builds a small notebook with a single code cell whose source is `first`. The cell's source
    // is the only part that varies, so finding it in a read tells which version was read.
    const auto notebook = [](const std::string& first) {
        return json{{"cells", json::array({{{"cell_type", "code"},
                                            {"metadata", json::object()},
                                            {"source", first},
                                            {"outputs", json::array()},
                                            {"execution_count", nullptr}}})},
                    {"metadata", json::object()},
                    {"nbformat", 4},
                    {"nbformat_minor", 5}}
            .dump(1);
    };
    for (const bool foreground : {true, false}) {
        SCOPED_TRACE(foreground ? "sub-agent" : "background");
        zv::test::TempDir dir;
        const auto d = dir.path();
        put(d / "f.txt", "v1\n");
        put(d / "nb.ipynb", notebook("a = 1"));
        auto results = agent_answer(
            foreground, InteractionMode::Yolo,
            [&](const fs::path&) {
                // The calls come in pairs of a change and a read that must see it: 0 then 1 for a
                // new file, 2 then 3 and 4 for a shell command, 6 then 7 for a notebook. Call 5 is
                // the read before the notebook edit.
                return std::vector<Call>{
                    {"write_file", {{"path", (d / "new.txt").string()}, {"content", "fresh\n"}}},
                    {"read_file", {{"path", (d / "new.txt").string()}, {"intent", "entire file"}}},
                    {"exec_shell", {{"command", "echo v2 > " + quoted(d / "f.txt")}}},
                    {"read_file", {{"path", (d / "f.txt").string()}, {"intent", "entire file"}}},
                    {"grep", {{"pattern", "v2"}, {"path", (d / "f.txt").string()}}},
                    {"read_file", {{"path", (d / "nb.ipynb").string()}, {"intent", "to edit"}}},
                    {"NotebookEdit",
                     {{"notebook_path", (d / "nb.ipynb").string()},
                      {"cell_number", 0},
                      {"new_source", "a = 2"}}},
                    {"read_file",
                     {{"path", (d / "nb.ipynb").string()}, {"intent", "entire file"}}}};
            },
            d);
        EXPECT_NE(results[1].find("fresh"), std::string::npos) << results[1];
        // f.txt started as "v1", so "v2" in this read can come only from the shell command before
        // it.
        EXPECT_NE(results[3].find("v2"), std::string::npos) << results[3];
        EXPECT_NE(results[4].find("v2"), std::string::npos) << results[4];
        // The notebook held "a = 1" at first. A read that ran ahead of NotebookEdit would show
        // that and not "a = 2".
        EXPECT_NE(results[7].find("a = 2"), std::string::npos) << results[7];
    }
}

}  // namespace
}  // namespace zv::core::test

namespace zv::core::test {
namespace {

// Numbers as models write them mean what they say: a whole number with a zero fraction is that
// number, and read_file's offset 0 reads from the start. What is still refused the schemas sent
// to the model say: no key they do not name, and whole numbers where a fraction is refused.
TEST(AnswerWrites, NumbersMeanWhatTheySayAndTheSchemasSayWhatIsRefused) {
    EngineHarness h;
    const auto f = h.tmp.path() / "lines.txt";
    std::string text;
    for (int i = 1; i <= 80; ++i) text += "line " + std::to_string(i) + "\n";
    put(f, text);
    h.start();
    // The first three calls must be accepted (30000.0 and 50.0 as whole numbers, offset 0), and
    // the last two refused: one for a key the tool does not have, one for a limit of 2.5.
    auto results = one_answer(
        h,
        {{"exec_shell", {{"command", "echo ran"}, {"timeout", 30000.0}}},
         {"read_file", {{"path", f.string()}, {"intent", "lines"}, {"limit", 50.0}}},
         {"read_file", {{"path", f.string()}, {"intent", "lines"}, {"offset", 0}, {"limit", 2}}},
         {"exec_shell", {{"command", "echo ran"}, {"workdir", "/tmp"}}},
         {"read_file", {{"path", f.string()}, {"intent", "lines"}, {"limit", 2.5}}}},
        InteractionMode::Yolo);
    const auto requests = h.provider->requests();
    h.stop();
    EXPECT_NE(results[0].find("ran"), std::string::npos) << results[0];
    EXPECT_NE(results[1].find("line 50"), std::string::npos) << results[1];
    EXPECT_EQ(results[1].find("line 51"), std::string::npos) << results[1];
    // The line numbers are part of the match: offset 0 must show the first line as number 1, and
    // limit 2 starts counting there.
    EXPECT_NE(results[2].find("     1\tline 1\n     2\tline 2\n"), std::string::npos) << results[2];
    EXPECT_NE(results[3].find("\"workdir\" is not an argument of this tool"), std::string::npos)
        << results[3];
    EXPECT_NE(results[4].find("\"limit\" must be a whole number"), std::string::npos) << results[4];

    // Both checks are fatal because the code below looks into the first request and its tool list,
    // which is where the schemas sent to the model are found.
    ASSERT_FALSE(requests.empty());
    ASSERT_TRUE(requests.front().tools);
    std::set<std::string> seen;
    for (const auto& d : requests.front().tools.value_or(std::vector<llm::ToolDefinition>{})) {
        SCOPED_TRACE(d.name);
        seen.insert(d.name);
        // A schema that names no properties has no list of keys to close, so it is passed over.
        if (!d.input_schema.contains("properties")) continue;
        // JSON Schema allows extra keys when additionalProperties is absent, so a missing entry is
        // read as true and fails here.
        EXPECT_EQ(d.input_schema.value("additionalProperties", json(true)), json(false));
    }
    // The schema checks below run just for tools they find by name. This makes sure that those
    // tools were really sent, so that the checks cannot pass by being skipped.
    for (const char* name : {"exec_shell", "read_file", "Edit", "MultiEdit", "grep"})
        EXPECT_TRUE(seen.count(name)) << name;
    for (const auto& d : requests.front().tools.value_or(std::vector<llm::ToolDefinition>{})) {
        if (d.name == "exec_shell")
            EXPECT_EQ(d.input_schema["properties"]["timeout"]["type"], "integer");
        if (d.name == "read_file") {
            // The minimum has to agree with the behaviour tested above, where a call with offset 0
            // is accepted.
            EXPECT_EQ(d.input_schema["properties"]["offset"]["minimum"], 0);
            // A list item's object is closed too.
            for (const auto& branch : d.input_schema["properties"]["sections"]["items"]["oneOf"])
                EXPECT_EQ(branch["additionalProperties"], false);
        }
        if (d.name == "MultiEdit")
            EXPECT_EQ(d.input_schema["properties"]["operations"]["items"]["additionalProperties"],
                      false);
    }
}

}  // namespace
}  // namespace zv::core::test
