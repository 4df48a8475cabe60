// Children started by the platform layer never see a variable holding one of the program's own
// secrets; every other variable, and ones the caller sets, reach them.
#include "platform/child_env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/group_run.hpp"
#include "platform/guarded_group.hpp"
#include "platform/known_secrets.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace zv::platform;
using zv::test::ScopedEnv;

TEST(ChildEnv, SecretNames) {
    struct Case {
        const char* name;
        const char* value;
        bool secret;
    };
    const Case cases[] = {
        {"ZORVINTA_API_KEY", "sk-1", true},
        {"ZORVINTA_SECONDARY_API_KEY", "sk-2", true},
        {"ZORVINTA_EMBEDDING_API_KEY", "sk-3", true},
        {"ZORVINTA_SOME_TOKEN", "t", true},
        {"ZORVINTA_DB_PASSWORD", "p", true},
        {"ZORVINTA_PROXY_URL", "http://user:pw@proxy:8080", true},
        {"ZORVINTA_PROXY_URL", "http://proxy:8080/a@b", false},
        {"ZORVINTA_PROVIDER", "openai", false},
        {"ZORVINTA_BASE_URL", "http://x", false},
        {"OPENAI_API_KEY", "sk-user", false},  // the user's own, not the assistant's
        {"PATH", "/bin", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_secret_variable(c.name, c.value), c.secret) << c.name << "=" << c.value;
}

// The program's key under names no list knows, inside a longer value, or among the program's own
// secret settings: no child of any kind sees it. Every other variable, another service's key
// included, reaches it as it is.
TEST(ChildEnv, EveryKindOfChildLosesTheProgramsSecretsByValue) {
    const std::string key = "sk-ant-api03-CHILDKEY7f3a9c1e5b2d8f0a4c6e";
    forget_secrets();
    remember_secret(key, "api_key");
    ScopedEnv a("OPENAI_KEY", key);
    ScopedEnv b("LLM_TOKEN", key);
    ScopedEnv c("SERVICE_URL", "https://user:" + key.substr(7) + "@example.com/v1");
    ScopedEnv own("ZORVINTA_SECONDARY_API_KEY", "sk-secret-5678");
    ScopedEnv brave("BRAVE_API_KEY", "BSA-brave-own-key-12345");
    ScopedEnv github("GITHUB_TOKEN", "users-github");
    ScopedEnv prov("ZORVINTA_PROVIDER", "echo");

    auto check = [&](const std::string& out, const char* road) {
        EXPECT_EQ(out.find("CHILDKEY"), std::string::npos) << road << ":\n" << out;
        EXPECT_EQ(out.find("OPENAI_KEY="), std::string::npos) << road;
        EXPECT_EQ(out.find("LLM_TOKEN="), std::string::npos) << road;
        EXPECT_EQ(out.find("SERVICE_URL="), std::string::npos) << road;
        EXPECT_EQ(out.find("sk-secret-5678"), std::string::npos) << road;
        EXPECT_NE(out.find("BRAVE_API_KEY=BSA-brave-own-key-12345"), std::string::npos) << road;
        EXPECT_NE(out.find("GITHUB_TOKEN=users-github"), std::string::npos) << road;
        EXPECT_NE(out.find("ZORVINTA_PROVIDER=echo"), std::string::npos) << road;
    };

    RunOptions o;
    o.spawn.env = {{"ADDED", "yes"}};
    auto r = run_capture({"env"}, o);
    ASSERT_TRUE(r.ok());
    check(r.value().out, "run_capture");
    EXPECT_NE(r.value().out.find("ADDED=yes"), std::string::npos);

    zv::test::TempDir dir;
    auto file = dir.path() / "out";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    GroupRunOptions g;
    g.stdout_fd = fd;
    auto s = run_in_group({"env"}, g);
    ::close(fd);
    ASSERT_TRUE(s.ok());
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    check(text.str(), "run_in_group");

    // Hooks and background jobs: a guarded group, with the variables the caller hands it.
    GuardedGroupOptions go;
    go.pipe_stderr = false;
    go.env = {{"ZORVINTA_HOOK_DATA", "{}"}};
    auto group = GuardedGroup::spawn({"env"}, go);
    ASSERT_TRUE(group.ok()) << group.error();
    std::string seen;
    char buf[4096];
    for (ssize_t n; (n = ::read(group->stdout_fd(), buf, sizeof buf)) > 0;)
        seen.append(buf, static_cast<size_t>(n));
    group->finish();
    check(seen, "guarded group");
    EXPECT_NE(seen.find("ZORVINTA_HOOK_DATA={}"), std::string::npos) << seen;
    forget_secrets();
}

// The program's own starting environment holds the keys its children are spared: once its memory
// is closed, no core file is written and processes of the same user (without the right to trace
// any process) cannot read /proc/<pid>/environ. The test process opens itself again after.
TEST(ChildEnv, TheProgramsOwnMemoryIsClosed) {
    ASSERT_TRUE(close_process_memory());
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
    ::prctl(PR_SET_DUMPABLE, 1);
}

// The user's proxy login is the user's: every copy of it reaches their commands as they set it
// (the proxy variables, npm's and pip's settings, Java's options), though it stays a known secret
// kept from the model; a variable holding a secret of the program's own is still taken out, and
// only it is named.
TEST(ChildEnv, TheUsersCommandsKeepTheirProxyLogin) {
    forget_secrets();
    remember_user_secret("proxy-login-pass-0a1b", "HTTPS_PROXY credentials");
    remember_secret("sk-program-key-9z8y7x6w", "api_key");
    const std::string proxy = "http://me:proxy-login-pass-0a1b@proxy.example:3128";
    ScopedEnv http("http_proxy", proxy), https("HTTPS_PROXY", proxy),
        npm("npm_config_https_proxy", proxy), pip("PIP_PROXY", proxy),
        java("JAVA_TOOL_OPTIONS",
             "-Dhttps.proxyHost=proxy.example -Dhttps.proxyPassword=proxy-login-pass-0a1b");
    ScopedEnv all("ALL_PROXY", "http://proxy.example:3128/?k=sk-program-key-9z8y7x6w");
    std::vector<HeldBack> held;
    (void)child_environment({}, &held);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].variable, "ALL_PROXY");
    auto r = run_capture({"env"}, {});
    ASSERT_TRUE(r.ok());
    const auto& out = r.value().out;
    for (std::string want : {"http_proxy=" + proxy, "HTTPS_PROXY=" + proxy,
                             "npm_config_https_proxy=" + proxy, "PIP_PROXY=" + proxy,
                             std::string("JAVA_TOOL_OPTIONS=-Dhttps.proxyHost=proxy.example "
                                         "-Dhttps.proxyPassword=proxy-login-pass-0a1b")})
        EXPECT_NE(out.find(want + "\n"), std::string::npos) << want << " in\n" << out;
    EXPECT_EQ(out.find("ALL_PROXY="), std::string::npos);
    EXPECT_TRUE(holds_known_secret("the proxy's password is proxy-login-pass-0a1b"));
    forget_secrets();
}

// The variables the program reads for its key or address are withheld without a line on every
// answer; a variable of the user's that a command went without is named.
TEST(ChildEnv, TheProgramsOwnVariablesCostNoLine) {
    forget_secrets();
    remember_secret("sk-openai-key-0123456789", "api_key");
    remember_secret("gw-login-pass-0123", "ZORVINTA_BASE_URL credentials");
    note_program_variable("OPENAI_API_KEY");
    ScopedEnv key("OPENAI_API_KEY", "sk-openai-key-0123456789"),
        base("ZORVINTA_BASE_URL", "http://me:gw-login-pass-0123@gw.test/v1"),
        copy("MY_KEY_COPY", "sk-openai-key-0123456789");
    std::vector<HeldBack> held;
    const auto entries = child_environment({}, &held);
    std::string all;
    for (const auto& e : entries) all += e + "\n";
    for (const char* gone : {"OPENAI_API_KEY=", "ZORVINTA_BASE_URL=", "MY_KEY_COPY="})
        EXPECT_EQ(all.find(gone), std::string::npos) << gone;
    ASSERT_EQ(held.size(), 1u) << held_back_note(held);
    EXPECT_EQ(held[0].variable, "MY_KEY_COPY");
    forget_secrets();
}

// A variable is judged by its name as well as its value: one whose name holds the program's key
// reaches no child, and the note that names what was held back shows that name redacted (the
// note reaches the program's log by the hooks' road, where nothing redacts it again).
TEST(ChildEnv, ANameHoldingASecretIsHeldBackAndToldRedacted) {
    const std::string key = "sk-ant-api03-NAMEKEY4e1b7c0d9a3f6e2b8c5d";
    forget_secrets();
    remember_secret(key, "ANTHROPIC_API_KEY");
    const std::string name_only = "N_" + key, name_and_value = "M_" + key;
    ScopedEnv named(name_only.c_str(), "plain");
    ScopedEnv both(name_and_value.c_str(), key);
    ScopedEnv honest("HONEST_VALUE", "plain");
    std::vector<HeldBack> held;
    const auto entries = child_environment({}, &held);
    std::string all;
    for (const auto& e : entries) all += e + "\n";
    EXPECT_EQ(all.find("NAMEKEY"), std::string::npos) << all;
    EXPECT_NE(all.find("HONEST_VALUE=plain"), std::string::npos);
    const std::string note = held_back_note(held);
    EXPECT_EQ(note.find("NAMEKEY"), std::string::npos) << note;
    EXPECT_NE(
        note.find("N_[redacted: ANTHROPIC_API_KEY] (it holds this program's ANTHROPIC_API_KEY)"),
        std::string::npos)
        << note;
    EXPECT_NE(note.find("M_[redacted: ANTHROPIC_API_KEY]"), std::string::npos) << note;
    forget_secrets();
}
