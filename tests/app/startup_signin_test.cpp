// The saved sign-in at start-up against a fake sign-in service on 127.0.0.1: renewal, clearing a
// rejected sign-in, what an unreachable service changes (nothing), where tokens may be sent, and
// the sign-out request.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <mutex>

#include "app/signin_restore.hpp"
#include "app/startup_fixture.hpp"
#include "config/auth.hpp"
#include "platform/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using zv::config::AuthConfig;
using zv::test::FakeHttpServer;
using zv::test::Reply;

struct Saves {
    std::mutex mu;  // guards list
    std::vector<AuthConfig> list;
};

zv::app::SignInRestore restore_via(const std::string& base, std::shared_ptr<Saves> saves) {
    zv::app::SignInRestore how;
    how.base_url = base;
    how.save = [saves](const AuthConfig& a) {
        std::lock_guard lk(saves->mu);
        saves->list.push_back(a);
    };
    how.timeout = 5s;
    how.now_unix = [] { return std::int64_t{1'000'000}; };
    return how;
}

AuthConfig saved(std::string access, std::string refresh) {
    AuthConfig a;
    a.access_token = std::move(access);
    a.refresh_token = std::move(refresh);
    a.token_expires_at = 5;
    a.cached_at = 42;
    return a;
}

TEST(SignInRestore, NothingSavedSendsNothing) {
    FakeHttpServer server;
    auto saves = std::make_shared<Saves>();
    zv::test::LogCapture logs;
    zv::app::restore_sign_in(saved("", ""), restore_via(server.base_url(), saves));
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(saves->list.empty());
    EXPECT_FALSE(logs.has("Restoring auth session"));
}

TEST(SignInRestore, RenewsWithTheRefreshTokenAndKeepsWhatTheAnswerLeavesOut) {
    FakeHttpServer server;
    server.on("POST", "/api/auth/refresh", Reply(200, R"({"access_token":"fresh-access"})"));
    server.on("GET", "/api/auth/me", Reply(200, "{}"));
    auto saves = std::make_shared<Saves>();
    zv::test::LogCapture logs;
    zv::app::restore_sign_in(saved("old-access", "refresh-1"),
                             restore_via(server.base_url(), saves));

    EXPECT_TRUE(logs.has("Restoring auth session from saved tokens → " + server.base_url()));
    EXPECT_FALSE(logs.has("refresh-1"));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/api/auth/refresh");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer refresh-1");
    EXPECT_EQ(reqs[0].body, "");
    // The renewed token is the one checked.
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer fresh-access");
    ASSERT_EQ(saves->list.size(), 1u);
    EXPECT_EQ(saves->list[0].access_token, "fresh-access");
    EXPECT_EQ(saves->list[0].refresh_token, "refresh-1");
    EXPECT_EQ(saves->list[0].token_expires_at, 1'000'000 + 86400);
    EXPECT_EQ(saves->list[0].cached_at, 42);
}

TEST(SignInRestore, RejectedSignInIsClearedButAnUnreachableServiceChangesNothing) {
    struct Case {
        const char* name;
        int refresh_status;
        std::string refresh_body;
        int check_status;
        bool cleared;
    };
    const std::vector<Case> cases = {
        {"refresh refused, token refused", 401, "{}", 401, true},
        {"refresh answers garbage, token accepted", 200, "not json", 200, false},
        {"token with a line break is not taken", 200, R"({"access_token":"a\n[mcp_servers]"})", 200,
         false},
        {"service error", 500, "{}", 500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.on("POST", "/api/auth/refresh", Reply(c.refresh_status, c.refresh_body));
        server.on("GET", "/api/auth/me", Reply(c.check_status, "{}"));
        auto saves = std::make_shared<Saves>();
        zv::test::LogCapture logs;
        zv::app::restore_sign_in(saved("access", "refresh"), restore_via(server.base_url(), saves));
        EXPECT_EQ(logs.has("Saved auth session expired or invalid, clearing..."), c.cleared);
        if (c.cleared) {
            ASSERT_EQ(saves->list.size(), 1u);
            EXPECT_EQ(saves->list[0], AuthConfig{});
        } else {
            EXPECT_TRUE(saves->list.empty());
        }
    }

    // Nobody listens on this port any more.
    std::string gone;
    {
        FakeHttpServer server;
        gone = server.base_url();
    }
    auto saves = std::make_shared<Saves>();
    zv::app::restore_sign_in(saved("access", "refresh"), restore_via(gone, saves));
    EXPECT_TRUE(saves->list.empty());

    // A service that never answers: each request gives up at the time-out.
    FakeHttpServer silent;
    zv::test::StreamReply stall;
    stall.chunks = {"{"};
    stall.end = zv::test::StreamReply::End::Stall;
    stall.content_type = "application/json";
    silent.on_stream("POST", "/api/auth/refresh", stall);
    silent.on_stream("GET", "/api/auth/me", stall);
    auto how = restore_via(silent.base_url(), saves);
    how.timeout = 300ms;
    zv::app::restore_sign_in(saved("access", "refresh"), how);
    EXPECT_TRUE(saves->list.empty());
    EXPECT_EQ(silent.request_count(), 2u);
    silent.release_stalls();
}

TEST(SignInRestore, OnlyAnAccessTokenIsCheckedWithoutRenewal) {
    FakeHttpServer server;
    server.on("GET", "/api/auth/me", Reply(200, "{}"));
    auto saves = std::make_shared<Saves>();
    zv::app::restore_sign_in(saved("access", ""), restore_via(server.base_url(), saves));
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.last_request().path, "/api/auth/me");
    EXPECT_TRUE(saves->list.empty());
}

TEST(SignInRestore, RenewedTokensReachTheConfigurationFileEscaped) {
    zv::test::TempDir dir;
    const auto file =
        dir.write("config.toml", "provider = \"auto\"\n\n[auth]\naccess_token = \"old\"\n");
    FakeHttpServer server;
    server.on("POST", "/api/auth/refresh",
              Reply(200, R"({"access_token":"tok\"en\\x","refresh_token":"r2"})"));
    server.on("GET", "/api/auth/me", Reply(200, "{}"));
    auto how = restore_via(server.base_url(), std::make_shared<Saves>());
    how.save = [&](const AuthConfig& a) { ASSERT_TRUE(zv::config::save_auth_config_to(file, a)); };
    zv::app::restore_sign_in(saved("old", "r1"), how);

    auto t = toml::parse_file(file.string());
    EXPECT_EQ(t["provider"].value<std::string>(), "auto");
    EXPECT_EQ(t["auth"]["access_token"].value<std::string>(), "tok\"en\\x");
    EXPECT_EQ(t["auth"]["refresh_token"].value<std::string>(), "r2");
}

TEST(SignInRestore, TokensGoOnlyToHttpsOrToThisMachine) {
    struct Case {
        const char* base;
        bool accepted;
    };
    for (const auto& c :
         {Case{"https://auth.example.com", true}, Case{"HTTPS://auth.example.com/", true},
          Case{"http://127.0.0.1:8080", true}, Case{"http://localhost:3000", true},
          Case{"http://[::1]:3000", true}, Case{"http://auth.example.com", false},
          Case{"http://127.0.0.1.example.com", false}, Case{"http://127.0.0.1@example.com", false},
          Case{"ftp://127.0.0.1", false}, Case{"auth.example.com", false}, Case{"", false}}) {
        EXPECT_EQ(zv::app::check_signin_base(c.base).ok(), c.accepted) << c.base;
    }
    auto refused = zv::app::check_signin_base("http://user:secret@example.com");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().find("secret"), std::string::npos);

    auto env = [](std::string_view) { return std::optional<std::string>(); };
    EXPECT_EQ(zv::app::signin_base_url(env).value(), std::string(zv::app::kDefaultSignInBase));
}

TEST(SignOut, SendsTheTokenSoTheServiceCanRevokeIt) {
    FakeHttpServer server;
    server.on("DELETE", "/api/auth/logout", Reply(204, ""));
    auto env = [&](std::string_view name) {
        return name == "ZORVINTA_API_URL" ? std::optional<std::string>(server.base_url())
                                          : std::nullopt;
    };
    zv::app::start_logout_request("access-1", env).join();
    ASSERT_EQ(server.request_count(), 1u);
    auto r = server.last_request();
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.header("Authorization"), "Bearer access-1");
    EXPECT_EQ(r.body, "");

    // An unreachable service: the task still ends.
    std::string gone;
    {
        FakeHttpServer s;
        gone = s.base_url();
    }
    zv::platform::HttpClientOptions opts;
    opts.connect_timeout = 5s;
    opts.total_timeout = 5s;
    auto client = zv::platform::HttpClient::create(opts);
    ASSERT_TRUE(client);
    zv::app::logout_request_task(gone, *client, "access-1");
}

}  // namespace
