// Children started by the platform layer never see the assistant's own secret variables; the
// user's other variables, and ones the caller sets, reach them.
#include "platform/child_env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <list>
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

TEST(ChildEnv, EveryKindOfChildLosesOnlyTheProgramsVariables) {
    ScopedEnv key("ZORVINTA_API_KEY", "sk-secret-1234");
    ScopedEnv second("ZORVINTA_SECONDARY_API_KEY", "sk-secret-5678");
    ScopedEnv mine("MY_OWN_API_KEY", "users-own");
    ScopedEnv github("GITHUB_TOKEN", "users-github");
    ScopedEnv prov("ZORVINTA_PROVIDER", "echo");
    // The key variables the program takes its key from are the program's too.
    std::list<ScopedEnv> vendors;
    for (auto name : provider_key_variables())
        vendors.emplace_back(name.data(), "sk-secret-vendor");

    RunOptions o;
    o.spawn.env = {{"ADDED", "yes"}};
    auto r = run_capture({"env"}, o);
    ASSERT_TRUE(r.ok());
    const std::string& out = r.value().out;
    EXPECT_EQ(out.find("sk-secret"), std::string::npos) << out;
    EXPECT_NE(out.find("MY_OWN_API_KEY=users-own"), std::string::npos);
    EXPECT_NE(out.find("GITHUB_TOKEN=users-github"), std::string::npos);
    EXPECT_EQ(out.find("ZORVINTA_"), std::string::npos) << out;
    EXPECT_NE(out.find("ADDED=yes"), std::string::npos);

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
    EXPECT_EQ(text.str().find("sk-secret"), std::string::npos);
    EXPECT_NE(text.str().find("MY_OWN_API_KEY=users-own"), std::string::npos);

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
    EXPECT_EQ(seen.find("sk-secret"), std::string::npos) << seen;
    EXPECT_NE(seen.find("MY_OWN_API_KEY=users-own"), std::string::npos) << seen;
    EXPECT_NE(seen.find("ZORVINTA_HOOK_DATA={}"), std::string::npos) << seen;
}

TEST(ChildEnv, ThirdPartyChildrenLoseOurSettingsAndEveryServiceKey) {
    ScopedEnv key("ZORVINTA_API_KEY", "sk-secret-1234");
    ScopedEnv prov("ZORVINTA_PROVIDER", "echo");
    ScopedEnv vendor("OPENAI_API_KEY", "sk-vendor");
    ScopedEnv mine("ZV_TEST_VISIBLE", "yes");

    RunOptions o;
    o.spawn.kind = ChildKind::ThirdParty;
    o.spawn.env = {{"ADDED", "yes"}};
    auto r = run_capture({"env"}, o);
    ASSERT_TRUE(r.ok());
    const std::string& out = r.value().out;
    EXPECT_EQ(out.find("ZORVINTA_"), std::string::npos) << out;
    EXPECT_EQ(out.find("sk-vendor"), std::string::npos) << out;
    EXPECT_NE(out.find("ZV_TEST_VISIBLE=yes"), std::string::npos);
    EXPECT_NE(out.find("ADDED=yes"), std::string::npos);
}

// The program's own starting environment holds the keys its children are spared: once its memory
// is closed, no core file is written and processes of the same user (without the right to trace
// any process) cannot read /proc/<pid>/environ. The test process opens itself again after.
TEST(ChildEnv, TheProgramsOwnMemoryIsClosed) {
    ASSERT_TRUE(close_process_memory());
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
    ::prctl(PR_SET_DUMPABLE, 1);
}
