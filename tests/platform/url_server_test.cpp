// Which server an address reaches, as the redirect rules judge it.
#include "platform/url_server.hpp"

#include <gtest/gtest.h>

using zv::platform::redirect_server;

TEST(RedirectServer, SchemeOnItsOwnPortIsOneServerAnotherPortIsNot) {
    struct Case {
        const char* from;
        const char* to;
        bool same;
    } cases[] = {
        {"http://site.example/a", "https://site.example/b", true},
        {"https://site.example/", "http://Site.Example:80/", true},
        {"http://site.example:80/", "https://site.example:443/", true},
        {"https://user:pw@site.example/", "https://site.example:0443/", true},
        {"http://[::1]:8080/", "https://[::1]:8080/x", true},
        {"http://site.example/", "https://site.example:8443/", false},
        {"http://127.0.0.1:3000/", "http://127.0.0.1:3001/", false},
        {"https://site.example/", "https://sub.site.example/", false},
        {"https://site.example/", "https://site.example.evil/", false},
        {"https://a@site.example@other.example/", "https://site.example/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redirect_server(c.from) == redirect_server(c.to), c.same)
            << c.from << " -> " << c.to;
    EXPECT_EQ(redirect_server("ftp://site.example/"), "");
    EXPECT_EQ(redirect_server("data:text/html,x"), "");
}

// Read by the library that connects; what a browser would read as another server is refused.
TEST(RedirectServer, AnAddressThatReadsAsTwoServersIsRefused) {
    struct Case {
        const char* url;
        const char* server;  // "" for refused
    } cases[] = {
        {"http://a.example:1\\@b.example:2/x", ""},
        {"http:\\\\b.example/", ""},
        {"http://a.example%2fb.example/", ""},
        {"http://a b.example/", ""},
        {"http://a.example?@b.example/", "a.example:"},
        {"http://a.example#@b.example/", "a.example:"},
        {"http://user:pw@b.example:8080/", "b.example:8080"},
        {"http://127.1:80/", "127.0.0.1:"},
        {"http://0x7f.0.0.1:8080/", "127.0.0.1:8080"},
        {"http://B.Example%2E/", "b.example.:"},
        {"https://[0:0::1]:443/", "[::1]:"},
    };
    for (const auto& c : cases) EXPECT_EQ(redirect_server(c.url), c.server) << c.url;
}

// The credentials of an address are the ones the library sends: percent-escapes decoded, and none
// made of a part that decodes to a control character.
TEST(RedirectServer, CredentialsAreReadAsTheLibrarySendsThem) {
    using zv::platform::read_http_url;
    struct Case {
        const char* url;
        const char* user;
        const char* password;
        bool readable;
    } cases[] = {
        {"http://user:p%40ss@h.example:1/", "user", "p@ss", true},
        {"http://us%3Aer:p%C3%A9@h.example/", "us:er", "p\u00e9", true},
        {"http://:pw@h.example/", "", "pw", true},
        {"http://h.example/", "", "", true},
        {"http://user:p%0Ass@h.example/", "", "", false},
    };
    for (const auto& c : cases) {
        auto r = read_http_url(c.url);
        ASSERT_TRUE(r) << c.url;
        EXPECT_EQ(r->user, c.user) << c.url;
        EXPECT_EQ(r->password, c.password) << c.url;
        EXPECT_EQ(r->userinfo_readable, c.readable) << c.url;
        EXPECT_EQ(r->url.find('@'), std::string::npos) << c.url;
    }
}

TEST(RedirectServer, ALocationIsResolvedByTheLibraryAndRefusedWhereABrowserGoesElsewhere) {
    using zv::platform::resolve_redirect;
    const std::string base = "http://a.example:8080/dir/page?q=1";
    struct Case {
        const char* location;
        const char* want;  // "" for refused
    } cases[] = {
        {"/top", "http://a.example:8080/top"},
        {"next", "http://a.example:8080/dir/next"},
        {"?other", "http://a.example:8080/dir/page?other"},
        {"//b.example/x", "http://b.example/x"},
        {"HTTPS://B.example/x", "https://B.example/x"},
        {"\\\\b.example/x", ""},
        {"/\\b.example/x", ""},
        {"//a.example:8080\\@b.example/x", ""},
        {"http://u:p@b.example/x", "http://b.example/x"},
    };
    for (const auto& c : cases) {
        auto r = resolve_redirect(base, c.location);
        EXPECT_EQ(r ? *r : std::string(), c.want) << c.location;
    }
}

// A base address and a path join as addresses join: one slash between them, whatever the base
// ends with; a query stays after the path and a fragment (never sent) goes; the user part stays.
TEST(JoinAddress, OneSlashBetweenAndTheQueryAfterThePath) {
    using zv::platform::join_address_path;
    using zv::platform::trim_base_path;
    struct Case {
        const char* base;
        const char* path;
        const char* joined;
    } cases[] = {
        {"http://127.0.0.1:8080", "/v1/chat/completions",
         "http://127.0.0.1:8080/v1/chat/completions"},
        {"http://127.0.0.1:8080/", "/v1/chat/completions",
         "http://127.0.0.1:8080/v1/chat/completions"},
        {"https://gw.test/api//", "/v1/messages", "https://gw.test/api/v1/messages"},
        {"https://gw.test/openai/deployments/dep1?api-version=2024-02-01", "/chat/completions",
         "https://gw.test/openai/deployments/dep1/chat/completions?api-version=2024-02-01"},
        {"https://gw.test/v1#x", "/embeddings", "https://gw.test/v1/embeddings"},
        {"https://me:pw@gw.test/base/", "/embeddings", "https://me:pw@gw.test/base/embeddings"},
    };
    for (const auto& c : cases) {
        auto j = join_address_path(c.base, c.path);
        ASSERT_TRUE(j) << c.base << ": " << j.error();
        EXPECT_EQ(*j, c.joined) << c.base;
    }
    for (const char* bad : {"unix:///run/model.sock", "gw.test/v1", "http://a\\@evil.test/"})
        EXPECT_FALSE(join_address_path(bad, "/x")) << bad;

    // The "/v1" a base was copied with is taken off once, after its trailing slashes.
    EXPECT_EQ(trim_base_path("http://h:1/v1/", "/v1"), "http://h:1");
    EXPECT_EQ(trim_base_path("http://h:1/api/v1", "/v1"), "http://h:1/api");
    EXPECT_EQ(trim_base_path("http://h:1/api/v1/?x=1#f", "/v1"), "http://h:1/api?x=1");
    EXPECT_EQ(trim_base_path("http://h:1/v1/v1", "/v1"), "http://h:1/v1");
    EXPECT_EQ(trim_base_path("http://h:1/apiv1", "/v1"), "http://h:1/apiv1");
}
