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
