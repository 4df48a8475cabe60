// The route rule: this machine in every form directly, the hosts the no-proxy lists name
// directly, the rest through the configured proxy, else the environment's for the scheme; a proxy
// that cannot be used is the route's problem, never a way around it.
#include "platform/proxy_route.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace zv::platform {
namespace {

using zv::test::ScopedEnv;

// No proxy variable of the machine running the tests leaks into a case.
struct CleanProxyEnvironment {
    ScopedEnv a{"http_proxy", std::nullopt}, b{"HTTP_PROXY", std::nullopt},
        c{"https_proxy", std::nullopt}, d{"HTTPS_PROXY", std::nullopt},
        e{"all_proxy", std::nullopt}, f{"ALL_PROXY", std::nullopt}, g{"NO_PROXY", std::nullopt},
        h{"no_proxy", std::nullopt};
};

TEST(ProxyRoute, EveryFormOfThisMachineIsThisMachine) {
    for (const char* local :
         {"localhost", "LOCALHOST", "localhost.", "api.localhost", "127.0.0.1", "127.0.0.1.",
          "127.9.8.7", "127.1", "0x7f.1", "2130706433", "0177.0.0.1", "0.0.0.0", "[::1]", "::1",
          "[::]", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "[0:0:0:0:0:0:0:1]"})
        EXPECT_TRUE(is_this_machine(local)) << local;
    for (const char* remote :
         {"", "localhost.example.test", "127.0.0.1.example.test", "mylocalhost", "128.0.0.1",
          "10.0.0.1", "[::2]", "[::ffff:10.0.0.1]", "[fe80::1]", "openrouter.ai"})
        EXPECT_FALSE(is_this_machine(remote)) << remote;
}

TEST(ProxyRoute, OneRuleForEveryRequest) {
    CleanProxyEnvironment clean;
    const ProxySettings configured{std::string(" corp.test:3128 "), std::string("intra.test")};
    struct Case {
        const char* scheme;
        const char* host;
        std::optional<std::string> proxy;
    } cases[] = {
        {"https", "api.example.com", "http://corp.test:3128"},
        {"http", "api.example.com", "http://corp.test:3128"},
        {"http", "localhost", std::nullopt},
        {"http", "[::ffff:127.0.0.1]", std::nullopt},
        {"https", "127.0.0.1.", std::nullopt},
        {"https", "intra.test", std::nullopt},
        {"https", "a.intra.test", std::nullopt},
        {"https", "intra.test.", std::nullopt},
        {"https", "nointra.test", "http://corp.test:3128"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(route_for(configured, c.scheme, c.host, 443).proxy, c.proxy) << c.host;

    // The environment's proxy for the scheme, as the HTTP library reads the variables; its
    // NO_PROXY names direct hosts beside the configured list.
    ScopedEnv https("HTTPS_PROXY", "http://u:p@env-https.test:1"),
        all("ALL_PROXY", "socks5h://env-all.test:2"), plain("HTTP_PROXY", "http://ignored.test:3"),
        no("no_proxy", "skip.test");
    const ProxySettings none{std::nullopt, std::string("listed.test")};
    EXPECT_EQ(route_for(none, "https", "a.test", 443).proxy, "http://u:p@env-https.test:1");
    EXPECT_EQ(route_for(none, "http", "a.test", 80).proxy, "socks5h://env-all.test:2");
    EXPECT_TRUE(route_for(none, "https", "skip.test", 443).direct());
    EXPECT_TRUE(route_for(none, "https", "listed.test", 443).direct());
    EXPECT_TRUE(route_for(none, "http", "127.0.0.1", 80).direct());
    // The configured proxy wins over the environment's.
    EXPECT_EQ(route_for(configured, "https", "a.test", 443).proxy, "http://corp.test:3128");

    // A proxy that cannot be used is a problem of every route it would carry, named without its
    // password; this machine and the listed hosts are still reached.
    const ProxySettings broken{std::string("ftp://corp:hunter2-pass@corp.test:21"),
                               std::string("intra.test")};
    auto r = route_for(broken, "https", "a.test", 443);
    EXPECT_FALSE(r.proxy);
    EXPECT_NE(r.problem.find("cannot be used"), std::string::npos) << r.problem;
    EXPECT_EQ(r.problem.find("hunter2"), std::string::npos) << r.problem;
    EXPECT_TRUE(route_for(broken, "https", "intra.test", 443).direct());
    EXPECT_TRUE(route_for(broken, "https", "localhost", 443).direct());
}

TEST(ProxyRoute, AddressesAreJudgedAsTheLibraryReadsThem) {
    CleanProxyEnvironment clean;
    const ProxySettings configured{std::string("http://corp.test:3128"), std::nullopt};
    for (const char* local : {"http://127.1:8080/", "http://0x7f.1/", "http://[::ffff:127.0.0.1]/",
                              "http://evil.test@127.0.0.1:9/", "http://LocalHost./x"})
        EXPECT_TRUE(route_for_url(configured, local).direct()) << local;
    for (const char* remote : {"https://127.0.0.1@evil.test/", "http://127.0.0.1.evil.test/",
                               "https://localhost.evil.test:443/"})
        EXPECT_TRUE(route_for_url(configured, remote).proxy) << remote;
    // An address two readers part differently has no host to judge: not sent with a proxy about.
    EXPECT_FALSE(route_for_url(configured, "http://a\\@evil.test/").problem.empty());
}

}  // namespace
}  // namespace zv::platform
