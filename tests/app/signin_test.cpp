// Signing in and out against a fake sign-in service on 127.0.0.1: what is sent, what is saved
// (and where), every failure's line, and that the password leaves no copy behind.
#include "app/signin.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <nlohmann/json.hpp>

#include "config/auth.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using zv::app::SignInOutcome;
using zv::test::FakeHttpServer;
using zv::test::Reply;

struct Fixture {
    zv::test::TempDir dir;
    std::filesystem::path file =
        dir.write(".zorvinta/config.toml", "[auth]\naccess_token = \"old\"\n");
    zv::app::SignInOptions how(const std::string& base) {
        zv::app::SignInOptions o;
        o.base_url = base;
        o.timeout = 2s;
        o.now_unix = [] { return std::int64_t{1'000'000}; };
        o.device_id = "tui-0123456789abcdef";
        o.host_name = "alpha";
        o.save = [f = file](const zv::config::AuthConfig& a) -> zv::Status<std::string> {
            if (auto st = zv::config::save_auth_config_to(f, a); !st)
                return zv::err(st.error().display());
            return zv::ok();
        };
        return o;
    }
    SignInOutcome run(const std::string& base, std::string email = "me@example.com",
                      std::string password = "hunter2-secret") {
        return zv::app::sign_in(email, password, how(base));
    }
    std::string auth(const char* key) {
        auto t = toml::parse_file(file.string());
        return t["auth"][key].value_or(std::string("<none>"));
    }
};

TEST(SignIn, SuccessSendsTheDeviceAndSavesTheTokensPrivately) {
    Fixture fx;
    FakeHttpServer server;
    server.on("POST", "/api/auth/login",
              Reply(200, R"({"access_token":"acc-1","refresh_token":"ref-1","message":"hi"})"));
    EXPECT_EQ(fx.run(server.base_url()), (SignInOutcome{"Signed in successfully!", false}));
    auto r = server.last_request();
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body,
              (nlohmann::json{
                  {"device",
                   {{"id", "tui-0123456789abcdef"}, {"name", "alpha - TUI"}, {"os", "unknown"}}},
                  {"email", "me@example.com"},
                  {"password", "hunter2-secret"}}));
    EXPECT_EQ(fx.auth("access_token"), "acc-1");
    EXPECT_EQ(fx.auth("refresh_token"), "ref-1");
    auto t = toml::parse_file(fx.file.string());
    EXPECT_EQ(t["auth"]["token_expires_at"].value<std::int64_t>(), 1'000'000 + 86400);
    EXPECT_EQ(t["auth"]["cached_at"].value<std::int64_t>(), 1'000'000);
    struct stat st {};
    ASSERT_EQ(::stat(fx.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(zv::test::read_file(fx.file).find("hunter2"), std::string::npos);
}

TEST(SignIn, FailuresNameTheirCauseAndKeepTheSavedSignIn) {
    struct Case {
        Reply reply;
        std::string text;
    };
    const Case cases[] = {
        {Reply(401, R"({"message":"Invalid credentials"})"), "Login failed: Invalid credentials"},
        {Reply(500, "{}"), "Login failed: Login failed"},
        {Reply(502, "<html><body>Bad gateway</body></html>", "text/html"),
         "Login failed: invalid response from server"},
        // Tokens under other names, or an access token that is no text, are no sign-in.
        {Reply(200, R"({"token":"x","refresh_token":"r"})"), "Login failed: Login failed"},
        {Reply(200, R"({"access_token":42,"message":"odd"})"), "Login failed: odd"},
        {Reply(200, R"({"access_token":""})"), "Login failed: Login failed"},
    };
    for (const auto& c : cases) {
        Fixture fx;
        FakeHttpServer server;
        server.on("POST", "/api/auth/login", c.reply);
        EXPECT_EQ(fx.run(server.base_url()), (SignInOutcome{c.text, true})) << c.reply.body;
        EXPECT_EQ(fx.auth("access_token"), "old");
    }
}

TEST(SignIn, NoAnswerInTimeAndAFailedSaveAreReported) {
    Fixture fx;
    FakeHttpServer server;
    server.on_handler("POST", "/api/auth/login",
                      [](const httplib::Request&, httplib::Response& res) {
                          std::this_thread::sleep_for(3s);
                          res.status = 200;
                      });
    auto how = fx.how(server.base_url());
    how.timeout = 500ms;
    std::string email = "me@example.com", password = "pw";
    auto started = std::chrono::steady_clock::now();
    auto out = zv::app::sign_in(email, password, how);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_TRUE(out.is_error);
    EXPECT_TRUE(out.text.starts_with("Login failed: ")) << out.text;
    EXPECT_EQ(fx.auth("access_token"), "old");

    FakeHttpServer ok;
    ok.on("POST", "/api/auth/login", Reply(200, R"({"access_token":"a"})"));
    how = fx.how(ok.base_url());
    how.save = [](const zv::config::AuthConfig&) -> zv::Status<std::string> {
        return zv::err(std::string("disk full"));
    };
    email = "me@example.com", password = "pw";
    EXPECT_EQ(zv::app::sign_in(email, password, how),
              (SignInOutcome{"Signed in, but saving credentials failed: disk full", true}));
}

TEST(SignIn, TheFormsTextsAreOverwrittenAndARefusedAddressSendsNothing) {
    std::string email = "me@example.com", password = "hunter2-secret";
    auto env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "ZORVINTA_API_URL") return std::string("http://auth.example.com");
        return std::nullopt;
    };
    auto out = zv::app::sign_in_from_settings(email, password, env);
    EXPECT_TRUE(out.is_error);
    EXPECT_TRUE(out.text.starts_with("Login failed: sign-in address refused")) << out.text;
    EXPECT_TRUE(password.empty());
    EXPECT_TRUE(email.empty());
}

TEST(SignOut, PresentsTheSavedTokenThenEmptiesTheSection) {
    zv::test::TempDir home;
    home.write(".zorvinta/config.toml",
               "model = \"m\"\n[auth]\naccess_token = \"acc-9\"\nrefresh_token = \"r\"\n");
    zv::test::ScopedEnv h("HOME", home.path().string());
    FakeHttpServer server;
    server.on("DELETE", "/api/auth/logout", Reply(204, ""));
    auto env = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "ZORVINTA_API_URL") return server.base_url();
        if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
        return std::nullopt;
    };
    std::jthread request;
    EXPECT_EQ(zv::app::sign_out(request, env), (SignInOutcome{"Signed out", false}));
    ASSERT_TRUE(request.joinable());
    request.join();
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.last_request().header("Authorization"), "Bearer acc-9");
    auto t = toml::parse_file((home.path() / ".zorvinta/config.toml").string());
    EXPECT_EQ(t["model"].value<std::string>(), "m");
    EXPECT_EQ(t["auth"]["access_token"].value_or(std::string("gone")), "");
    EXPECT_EQ(t["auth"]["refresh_token"].value_or(std::string()), "");
}

}  // namespace
