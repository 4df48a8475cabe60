// Carrying out single effects: forwarding (and never dropping a command unseen), the commands the
// interface keeps, quit, the file tree answers and the features that are not there yet.
#include "app/effects.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "app/file_tree.hpp"
#include "config/locations.hpp"
#include "platform/known_secrets.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "types/context_ref.hpp"

namespace {

using namespace zv;
namespace op = zv::types::op;
namespace ev = zv::types::ev;
namespace fx = zv::app_state::effect;

class Effects : public ::testing::Test {
  protected:
    app::App app;
    void SetUp() override {
        app.state = app_state::AppState::initial(std::chrono::steady_clock::now(), 3);
    }
    std::vector<types::EngineOp> sent() {
        std::vector<types::EngineOp> out;
        while (auto r = app.op_tx.try_recv()) out.push_back(std::move(*r.value));
        return out;
    }
    void fill_commands() {
        for (int i = 0; i < 32; ++i) ASSERT_EQ(app.op_tx.try_send(op::ListModels{}), TrySend::Ok);
    }
    // What the loop does every pass: send the prompts whose attachments have been read.
    void settle_prompts() {
        for (int i = 0; i < 500 && !app.pending_prompts.empty(); ++i) {
            app::deliver_read_prompts(app);
            if (!app.pending_prompts.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(app.pending_prompts.empty());
    }
    std::string status_posted() {
        for (auto& e : app.pending_events)
            if (auto* s = std::get_if<ev::StatusUpdate>(&e)) return s->message;
        return "";
    }
};

TEST_F(Effects, CommandsAreForwardedUnchangedAndQuitSendsShutdown) {
    EXPECT_EQ(app::run_effect(app, fx::None{}), app::Flow::Continue);
    EXPECT_EQ(app::run_effect(app, fx::Command{op::SetMode{types::InteractionMode::Plan}}),
              app::Flow::Continue);
    EXPECT_EQ(app::run_effect(app, fx::Command{op::Cancel{}}), app::Flow::Continue);
    EXPECT_TRUE(app.running);
    EXPECT_EQ(app::run_effect(app, fx::Quit{}), app::Flow::Quit);
    EXPECT_FALSE(app.running);
    EXPECT_EQ(sent(), (std::vector<types::EngineOp>{op::SetMode{types::InteractionMode::Plan},
                                                    op::Cancel{}, op::Shutdown{}}));
    EXPECT_TRUE(app.pending_events.empty());
}

TEST_F(Effects, ACommandThatFindsNoRoomIsReportedNotLost) {
    fill_commands();
    EXPECT_EQ(app::run_effect(app, fx::Command{op::ListModels{}}), app::Flow::Continue);
    EXPECT_NE(status_posted().find("busy"), std::string::npos) << status_posted();

    // A prompt goes back into the input line, and the user is told.
    app.pending_events.clear();
    app::run_effect(app, fx::Command{op::SubmitPrompt{"hello", types::InteractionMode::Act}});
    EXPECT_EQ(app.state.as<app_state::ReadyState>()->input, "hello");
    ASSERT_EQ(app.pending_events.size(), 1u);
    EXPECT_NE(std::get<ev::Error>(app.pending_events[0]).message.find("busy"), std::string::npos);

    // An agent run shown as started ends on the screen: it was never started.
    app.pending_events.clear();
    app::run_effect(app, fx::Command{op::SpawnAgent{7, "helper", "go"}});
    ASSERT_FALSE(app.pending_events.empty());
    auto* ended = std::get_if<ev::AgentCompleted>(&app.pending_events[0]);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->result_num, 7u);
    EXPECT_FALSE(ended->success);
    EXPECT_NE(ended->output.find("not started"), std::string::npos) << ended->output;

    // With the engine gone, the user learns that it has stopped.
    app.pending_events.clear();
    app.op_tx.close();
    app::run_effect(app, fx::Command{op::ListModels{}});
    EXPECT_NE(status_posted().find("stopped"), std::string::npos) << status_posted();
}

TEST_F(Effects, AControlCommandWaitsForRoomWhileTheEngineReads) {
    fill_commands();
    std::jthread engine([tx = app.op_tx] { (void)tx.recv(); });
    app::run_effect(app, fx::Command{op::Cancel{}});
    engine.join();
    auto ops = sent();
    ASSERT_EQ(ops.size(), 32u);
    EXPECT_EQ(ops.back(), types::EngineOp{op::Cancel{}});
    EXPECT_TRUE(app.pending_events.empty());
}

TEST_F(Effects, InterfaceCommandsNeverReachTheEngine) {
    app::run_effect(app, fx::Command{op::SessionList{}});
    EXPECT_TRUE(sent().empty());
    ASSERT_EQ(app.pending_events.size(), 1u);
    EXPECT_EQ(std::get<ev::SessionListResult>(app.pending_events[0]).output,
              "Persistence is not available.");
    // `/agent run` is the engine's: its agent goes through the engine's gate and is listed by
    // `/agent watch` like every other.
    app::run_effect(app, fx::Command{op::SpawnAgent{4, "helper", "do it"}});
    auto ops = sent();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops.front(), (types::EngineOp{op::SpawnAgent{4, "helper", "do it"}}));
}

TEST_F(Effects, SignInRunsOffTheLoopAndSignOutEmptiesTheSection) {
    zv::test::TempDir home;
    home.write(".zorvinta/config.toml", "[auth]\naccess_token = \"old\"\n");
    zv::test::ScopedEnv h("HOME", home.path().string());
    zv::test::FakeHttpServer server;
    server.on("POST", "/api/auth/login", zv::test::Reply(200, R"({"access_token":"new"})"));
    server.on("DELETE", "/api/auth/logout", zv::test::Reply(204, ""));
    zv::test::ScopedEnv url("ZORVINTA_API_URL", server.base_url());

    fx::Login login{"a@b.c", "secret-pw"};
    app::run_effect(app, login);
    ASSERT_TRUE(app.notice);
    EXPECT_EQ(app.notice->text, "Signing in…");  // the loop goes on meanwhile
    auto outcome = app.signin_outcomes.recv_for(std::chrono::seconds(20));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->text, "Signed in successfully!");
    EXPECT_NE(zv::test::read_file(home.path() / ".zorvinta/config.toml").find("\"new\""),
              std::string::npos);

    app::run_effect(app, fx::Logout{});
    EXPECT_EQ(app.notice->text, "Signed out");
    for (auto& t : app.background_tasks) t.join();
    EXPECT_EQ(server.last_request().header("Authorization"), "Bearer new");
    EXPECT_EQ(zv::test::read_file(home.path() / ".zorvinta/config.toml").find("\"new\""),
              std::string::npos);
    EXPECT_TRUE(sent().empty());

    // A reported outcome: success in words, a failure as its message, an empty one changes nothing.
    app::run_effect(app, fx::LoginResult{true, "acct", "a@b.c", "pro", ""});
    EXPECT_EQ(app.notice->text, "Login successful!");
    app::run_effect(app, fx::LoginResult{false, "", "", "", "Account locked"});
    EXPECT_EQ(app.notice->text, "Account locked");
    EXPECT_TRUE(app.notice->is_error);
    app::run_effect(app, fx::LoginResult{false, "", "", "", ""});
    EXPECT_EQ(app.notice->text, "Account locked");
}

TEST_F(Effects, APromptIsSentWithItsAttachmentsExpandedAndItsModeKept) {
    zv::test::TempDir dir;
    auto file = dir.write("a.txt", "alpha\n");
    app::run_effect(app, fx::Command{op::SubmitPrompt{"see @file " + file.string(),
                                                      types::InteractionMode::Plan}});
    settle_prompts();
    EXPECT_EQ(sent(),
              (std::vector<types::EngineOp>{op::SubmitPrompt{
                  "see \n```" + file.string() + "\nalpha\n```\n", types::InteractionMode::Plan}}));
}

TEST_F(Effects, AttachmentsAreReadOffTheLoopInOrderAndEscDropsThem) {
    zv::test::TempDir dir;
    auto file = dir.write("a.txt", "alpha\n");
    // The shared pool busy: the reading waits its turn, as a slow disk would make it.
    CancelFlag release;
    std::vector<std::future<void>> busy;
    for (int i = 0; i < 4; ++i)
        busy.push_back(BlockingPool::shared().submit([release] { release.wait(); }));
    const std::string typed = "see @file " + file.string();
    app::run_effect(app, fx::Command{op::SubmitPrompt{typed, types::InteractionMode::Act}});
    // The run returned at once; a prompt typed meanwhile waits behind the first.
    app::run_effect(app, fx::Command{op::SubmitPrompt{"next", types::InteractionMode::Act}});
    EXPECT_EQ(status_posted(), "Reading " + file.string() + " … (Esc cancels)");
    EXPECT_TRUE(sent().empty());
    release.cancel();
    settle_prompts();
    auto got = sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::get<op::SubmitPrompt>(got[0]).content,
              "see \n```" + file.string() + "\nalpha\n```\n");
    EXPECT_EQ(std::get<op::SubmitPrompt>(got[1]).content, "next");

    // Esc (Cancel) while reading: nothing is sent but the Cancel, and the prompt is typed again.
    for (auto& b : busy) b.get();
    busy.clear();
    CancelFlag hold;
    for (int i = 0; i < 4; ++i)
        busy.push_back(BlockingPool::shared().submit([hold] { hold.wait(); }));
    app.pending_events.clear();
    app::run_effect(app, fx::Command{op::SubmitPrompt{typed, types::InteractionMode::Act}});
    app::run_effect(app, fx::Command{op::Cancel{}});
    hold.cancel();
    for (auto& b : busy) b.get();
    app::deliver_read_prompts(app);
    EXPECT_EQ(sent(), (std::vector<types::EngineOp>{op::Cancel{}}));
    EXPECT_EQ(status_posted(), "Reading " + file.string() + " … (Esc cancels)");
    EXPECT_EQ(std::get<ev::StatusUpdate>(app.pending_events.back()).message,
              "Reading cancelled: the prompt was not sent.");
    ASSERT_TRUE(app.state.as<app_state::ReadyState>());
    EXPECT_EQ(app.state.as<app_state::ReadyState>()->input, typed);
}

TEST_F(Effects, FileTreeAndPreviewAreAnsweredAsMessages) {
    zv::test::TempDir dir;
    std::string forty;
    for (int i = 1; i <= 40; ++i) forty += "line " + std::to_string(i) + "\n";
    dir.write("sub/long.txt", forty);
    dir.write("b.bin", std::string("a\0b", 3));

    dir.write("zeta.txt", "z");
    dir.write(".hidden", "h");
    dir.write("Alpha/x.txt", "x");
    app::run_effect(app, fx::ListFileTree{dir.path().string(), ""});
    app::run_effect(app, fx::ReadFilePreview{dir.path().string(), "sub/long.txt"});
    app::run_effect(app, fx::ReadFilePreview{dir.path().string(), "missing.txt"});
    app::run_effect(app, fx::ReadFilePreview{dir.path().string(), "b.bin"});
    ASSERT_EQ(app.pending_messages.size(), 4u);

    const auto& tree = std::get<app_state::msg::FileTreeListed>(app.pending_messages[0].body);
    EXPECT_EQ(tree.root, dir.path().string());
    std::vector<std::string> paths;
    for (const auto& e : tree.entries) paths.push_back(e.relative_path);
    // One level, folders first, then files, by name in byte order; hidden names left out.
    EXPECT_EQ(paths, (std::vector<std::string>{"Alpha", "sub", "b.bin", "zeta.txt"}));

    const auto& preview = std::get<app_state::msg::FilePreviewRead>(app.pending_messages[1].body);
    EXPECT_EQ(preview.path, "sub/long.txt");
    ASSERT_TRUE(preview.text);
    EXPECT_TRUE(preview.text->ends_with("line 30\n"));
    EXPECT_EQ(std::get<app_state::msg::FilePreviewRead>(app.pending_messages[2].body).text,
              std::nullopt);
    EXPECT_EQ(std::get<app_state::msg::FilePreviewRead>(app.pending_messages[3].body).text,
              std::nullopt);
}

// The preview reads a file as the model's tools do: what the read guard closes shows nothing,
// the program's secrets are taken out, and a FIFO neither blocks nor shows.
TEST(FileTreePreview, ThePreviewPassesTheReadGuardAndTheRedaction) {
    namespace fs = std::filesystem;
    zv::test::TempDir dir;
    const fs::path home = dir.path() / "home", project = dir.path() / "project";
    dir.write("home/.zorvinta/config.toml", "api_key = \"sk-PRIVATE\"\n");
    dir.write("home/.ssh/id_rsa", "-----BEGIN PRIVATE KEY-----\nMIIsecret\n");
    const std::string key = "sk-CANARY_TREEKEY_0a1b2c3d4e5f";
    dir.write("project/plain.txt", "hello\n");
    dir.write("project/.env", "TOKEN=" + key + "\n");
    fs::create_symlink(home / ".zorvinta" / "config.toml", project / "cfg.toml");
    fs::create_hard_link(home / ".ssh" / "id_rsa", project / "key.txt");
    ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0600), 0);
    zv::test::ScopedEnv home_env("HOME", home.string());
    zv::config::set_home_provider([home] { return home; });
    platform::remember_secret(key, "the test's key");
    struct Row {
        const char* file;
        std::optional<std::string> shown;
    };
    const Row rows[] = {
        {"plain.txt", "hello\n"},
        {"cfg.toml", std::nullopt},
        {"key.txt", std::nullopt},
        {"pipe", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(app::read_preview(project / r.file), r.shown) << r.file;
    auto env = app::read_preview(project / ".env");
    ASSERT_TRUE(env);
    EXPECT_EQ(env->find(key), std::string::npos) << *env;
    EXPECT_TRUE(env->starts_with("TOKEN=[redacted")) << *env;
    platform::forget_secrets();
    zv::config::set_home_provider(nullptr);
}

// The file tree and the mention list read folder listings only: ignore files that are FIFOs
// (where a search program would wait on them) hold neither.
TEST(FileTreeListing, IgnoreFilesThatAreFifosHoldNothing) {
    zv::test::TempDir dir;
    dir.write("src/deep/a.txt", "a\n");
    std::filesystem::create_directories(dir.path() / ".git/info");
    for (const char* at :
         {".gitignore", ".ignore", "src/.rgignore", "src/deep/.gitignore", ".git/info/exclude"})
        ASSERT_EQ(::mkfifo((dir.path() / at).c_str(), 0600), 0) << at;
    EXPECT_FALSE(app::list_tree_folder(dir.path().string(), "").entries.empty());
    auto deep = app::list_tree_folder(dir.path().string(), "src/deep");
    EXPECT_FALSE(deep.error);
    EXPECT_FALSE(deep.entries.empty());
    bool found = false;
    for (const auto& e : zv::types::collect_mention_entries(dir.path(), 8))
        found = found || e.relative_path == "src/deep/a.txt";
    EXPECT_TRUE(found);
}

TEST(FileTreeListing, FoldersAreBoundedLoopsOpenEmptyAndErrorsAreNamed) {
    zv::test::TempDir dir;
    for (int i = 0; i < 30; ++i) dir.write("many/f" + std::to_string(100 + i), "");
    auto many = app::list_tree_folder(dir.path().string(), "many", 10);
    ASSERT_EQ(many.entries.size(), 10u);
    EXPECT_TRUE(many.cut);
    EXPECT_EQ(many.entries.front().relative_path, "many/f100");
    EXPECT_EQ(many.entries.back().name, "f109");

    // A link back to an ancestor folder opens empty; so does it one level further down.
    std::filesystem::create_directories(dir.path() / "a/b");
    std::filesystem::create_directory_symlink(dir.path() / "a", dir.path() / "a/b/up");
    EXPECT_EQ(app::list_tree_folder(dir.path().string(), "a/b").entries.size(), 1u);
    auto loop = app::list_tree_folder(dir.path().string(), "a/b/up");
    EXPECT_TRUE(loop.entries.empty());
    EXPECT_FALSE(loop.error);

    auto missing = app::list_tree_folder(dir.path().string(), "nope");
    EXPECT_TRUE(missing.entries.empty());
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(*missing.error, "No such file or directory");
}

}  // namespace
