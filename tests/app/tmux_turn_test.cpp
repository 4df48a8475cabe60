// The real program in tmux against a fake OpenAI-compatible service: what a turn shows while it
// runs and how it ends — the approval prompt's label, provider failures without log lines over
// the screen, a turn with no text that Esc cancels, an empty answer that clears the status and
// names the stop reason, and rounds that stay separate paragraphs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sse(const std::vector<std::string>& datas) {
    std::string out;
    for (const auto& d : datas) out += "data: " + d + "\n\n";
    return out;
}

std::string tool_call(const std::string& id, const std::string& name, const std::string& args) {
    nlohmann::json call = {{"index", 0},
                           {"id", id},
                           {"type", "function"},
                           {"function", {{"name", name}, {"arguments", args}}}};
    nlohmann::json chunk = {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}};
    return sse({chunk.dump(), "[DONE]"});
}

std::string text_answer(const std::string& text) {
    nlohmann::json chunk = {{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}};
    return sse({chunk.dump(), "[DONE]"});
}

// The model service: streamed requests are answered by `script` (called with their number from
// 0); background requests without streaming get a short fixed answer.
struct Service {
    zv::test::FakeHttpServer srv;
    std::atomic<int> streamed{0};
    using Script = std::function<void(int, httplib::Response&)>;

    explicit Service(Script script) {
        srv.on_handler(
            "POST", "/v1/chat/completions",
            [this, script](const httplib::Request& req, httplib::Response& res) {
                auto body = nlohmann::json::parse(req.body, nullptr, false);
                if (body.is_object() && body.value("stream", false)) {
                    script(streamed++, res);
                    return;
                }
                res.set_content(
                    R"({"choices":[{"index":0,"message":{"role":"assistant","content":"{}"},"finish_reason":"stop"}]})",
                    "application/json");
            });
    }
};

// The program in a pane of its own, HOME at a temporary folder, against `service`.
struct Session : zv::test::TmuxServer {
    zv::test::TempDir home;
    Session() : TmuxServer("zv-turn") { fs::create_directories(home / "project"); }

    void start(const Service& service) {
        TmuxServer::start_zorvinta(zv::test::ZorvintaRun(
            home.path(), zv::test::model_service_env(service.srv.base_url())));
    }
};

using zv::test::have_tmux;

TEST(TurnOnScreen, TheApprovalPromptNamesTheCallItApproves) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    Service service([](int n, httplib::Response& res) {
        if (n == 0)
            res.set_content(tool_call("r1", "read_file", R"({"path":"input.txt"})"),
                            "text/event-stream");
        else if (n == 1)
            res.set_content(
                tool_call("w1", "write_file", R"({"path":"written.txt","content":"forty-two\n"})"),
                "text/event-stream");
        else
            res.set_content(text_answer("All done."), "text/event-stream");
    });
    Session s;
    { std::ofstream(s.home / "project" / "input.txt") << "the answer is 42\n"; }
    s.start(service);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    ASSERT_TRUE(s.prompt("copy the answer")) << s.screen();
    ASSERT_TRUE(s.wait_for("⚠ read_file")) << s.screen();
    s.keys("Enter");
    ASSERT_TRUE(s.wait_for("⚠ write_file")) << s.screen();
    EXPECT_EQ(s.screen().find("⚠ read_file"), std::string::npos) << s.screen();
    s.keys("Enter");
    ASSERT_TRUE(s.wait_for("All done.")) << s.screen();
    EXPECT_TRUE(fs::exists(s.home / "project" / "written.txt"));
    EXPECT_TRUE(s.quit()) << s.screen();
}

TEST(TurnOnScreen, AServerErrorIsReadableAndLeavesNoLogLineOnTheScreen) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    Service service([](int, httplib::Response& res) {
        res.status = 500;
        res.set_content(R"({"error":{"message":"the upstream model exploded","type":"server"}})",
                        "application/json");
    });
    Session s;
    s.start(service);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    ASSERT_TRUE(s.prompt("hello")) << s.screen();
    ASSERT_TRUE(s.wait_for("the upstream model exploded")) << s.screen();
    auto shown = s.screen();
    EXPECT_NE(shown.find("HTTP 500"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("ERROR"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Engine:"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("WARN"), std::string::npos) << shown;
    EXPECT_TRUE(s.quit()) << s.screen();
}

TEST(TurnOnScreen, AnAuthenticationFailureNamesTheKeyVariableAndNoKey) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    Service service([](int, httplib::Response& res) {
        res.status = 401;
        res.set_content(
            R"({"error":{"message":"Incorrect API key provided: sk-test-0123456789. You can find your key in your account.","type":"invalid_request_error","code":"invalid_api_key"}})",
            "application/json");
    });
    Session s;
    s.start(service);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    ASSERT_TRUE(s.prompt("hello")) << s.screen();
    ASSERT_TRUE(s.wait_for("ZORVINTA_API_KEY")) << s.screen();
    auto shown = s.screen();
    EXPECT_NE(shown.find("Incorrect API key provided"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("0123456789"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("{\"error\""), std::string::npos) << shown;
    EXPECT_TRUE(s.quit()) << s.screen();
}

TEST(TurnOnScreen, AToolOnlyAnswerShowsTheRunningTurnAndEscEndsIt) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    // The model insists on a tool that exists in no mode, after a pause each time: a long one after
    // the first, so the turn is still running (the repeat guard has not ended it) when looked at.
    Service service([](int n, httplib::Response& res) {
        std::this_thread::sleep_for(n == 0 ? 300ms : 3s);
        res.set_content(tool_call("x1", "no_such_tool", R"({"q":1})"), "text/event-stream");
    });
    Session s;
    s.start(service);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    ASSERT_TRUE(s.prompt("do the impossible")) << s.screen();
    ASSERT_TRUE(s.wait_for("no_such_tool")) << s.screen();
    auto running = s.screen();
    EXPECT_EQ(running.find("Type a message..."), std::string::npos) << running;
    EXPECT_EQ(running.find("not available in"), std::string::npos) << running;
    s.keys("Escape");
    ASSERT_TRUE(s.wait_for("Cancelled")) << s.screen();
    ASSERT_TRUE(s.wait_for("Type a message...")) << s.screen();
    // At most the request already under way finishes; none follows.
    std::this_thread::sleep_for(1s);
    int settled = service.streamed.load();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(service.streamed.load(), settled);
    EXPECT_TRUE(s.quit()) << s.screen();
}

TEST(TurnOnScreen, AnEmptyAnswerClearsTheStatusAndSaysSoWithTheStopReason) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    Service service([](int, httplib::Response& res) {
        res.set_content(
            sse({R"({"choices":[{"index":0,"delta":{},"finish_reason":"content_filter"}]})",
                 "[DONE]"}),
            "text/event-stream");
    });
    Session s;
    s.start(service);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    ASSERT_TRUE(s.prompt("say nothing")) << s.screen();
    ASSERT_TRUE(s.wait_for("without any text")) << s.screen();
    EXPECT_TRUE(s.wait_for("(stop reason: content_filter")) << s.screen();
    ASSERT_TRUE(s.wait_for("Type a message...")) << s.screen();
    EXPECT_EQ(s.screen().find("Thinking..."), std::string::npos) << s.screen();
    EXPECT_TRUE(s.quit()) << s.screen();
}

// Two rounds of one turn from a service that names every call "call_0": each round's words
// are a paragraph of their own, and a long one wraps inside the transcript's gutter.
TEST(TurnOnScreen, RoundsAreParagraphsAndWrappedRowsKeepTheGutter) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    const std::string long_text =
        "Now let's finish: the file holds one line, and that line says that the answer to the "
        "question is forty-two, which is what you asked for.";
    Service service([&](int n, httplib::Response& res) {
        auto text = [](const std::string& t) {
            return nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", t}}}}}}}
                .dump();
        };
        if (n < 2) {
            // A tool that no mode has: refused at once, no approval asked.
            auto call = tool_call("call_0", "no_such_tool", n == 0 ? R"({"q":1})" : R"({"q":2})");
            res.set_content(sse({text(n == 0 ? "I read the number." : "Once more.")}) + call,
                            "text/event-stream");
        } else {
            res.set_content(text_answer(long_text), "text/event-stream");
        }
    });
    Session s;
    s.start(service);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    s.prompt("read it");
    ASSERT_TRUE(s.wait_for("what you asked for.")) << s.screen();
    ASSERT_TRUE(s.wait_for("Type a message...")) << s.screen();
    auto shown = s.screen();
    EXPECT_EQ(shown.find("number.Once"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("more.Now"), std::string::npos) << shown;
    EXPECT_NE(shown.find("│● Once more."), std::string::npos) << shown;
    EXPECT_NE(shown.find("│● Now let's finish"), std::string::npos) << shown;
    // The row after the long answer's first one begins in the gutter.
    auto first = shown.find("│● Now let's finish");
    auto next = shown.find('\n', first);
    ASSERT_NE(next, std::string::npos);
    EXPECT_EQ(shown.compare(next + 1, std::string("│  ").size(), "│  "), 0) << shown;
    EXPECT_NE(shown.find("what you asked for.", next), std::string::npos) << shown;
    s.quit();
}

// The environment the program started with stays readable by every process of the account
// (/proc/<pid>/environ), its own commands among them: once read, it holds none of the keys, and
// the program still sends its own key to its service.
TEST(TurnOnScreen, TheProgramsEnvironmentShowsNoKeyToOtherProcesses) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    std::mutex mu;
    std::string sent_key;
    zv::test::FakeHttpServer srv;
    srv.on_handler("POST", "/v1/chat/completions",
                   [&](const httplib::Request& req, httplib::Response& res) {
                       {
                           std::lock_guard lk(mu);
                           sent_key = req.get_header_value("Authorization");
                       }
                       res.set_content(text_answer("All done."), "text/event-stream");
                   });
    Session s;
    const std::string key = "sk-test-environ-0123456789abcdef";
    const std::string vendor_key = "sk-proj-VENDORKEY0123456789abcdefghij";
    s.TmuxServer::start_zorvinta(zv::test::ZorvintaRun(
        s.home.path(), zv::test::model_service_env(srv.base_url(), key) +
                           " OPENAI_API_KEY=" + vendor_key + " KEEP_ME=plain-value"));
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    const std::string shell = s.tmux("display -p -t s '#{pane_pid}'");
    pid_t pid = -1;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.find("(zorvinta)") == std::string::npos) continue;
        auto rest = line.substr(line.rfind(')') + 4);
        if (std::stoi(rest) == std::stoi(shell)) pid = std::stoi(e.path().filename().string());
    }
    ASSERT_GT(pid, 0);
    std::ifstream env_file("/proc/" + std::to_string(pid) + "/environ");
    const std::string env((std::istreambuf_iterator<char>(env_file)), {});
    EXPECT_EQ(env.find(key), std::string::npos);
    EXPECT_EQ(env.find(vendor_key), std::string::npos);
    EXPECT_EQ(env.find("VENDORKEY"), std::string::npos);
    EXPECT_NE(env.find(std::string("KEEP_ME=plain-value") + '\0'), std::string::npos);

    ASSERT_TRUE(s.prompt("hello")) << s.screen();
    ASSERT_TRUE(s.wait_for("All done.")) << s.screen();
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(sent_key, "Bearer " + key);
    }
    s.quit();
}

}  // namespace
