// Where a declared address connects: the host with the port the connection goes to.
#include "tools/effect_args.hpp"

#include <gtest/gtest.h>

namespace zv::tools {
namespace {

TEST(HostOfUrl, NamesTheHostWithThePortItConnectsTo) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:8080/page", "127.0.0.1:8080"},
        {"https://example.com/a?b#c", "example.com:443"},
        {"HTTP://example.com", "example.com:80"},
        {"http://user:secret@example.com:81/", "example.com:81"},
        {"http://[::1]:9000/x", "[::1]:9000"},
        {"https://[::1]/", "[::1]:443"},
        {"ftp://files.example.com/x", "files.example.com"},
        // What the HTTP library connects to: three slashes still name a host; an address read
        // as two servers is named whole.
        {"http:///path", "path:80"},
        {"http://a.example:1\\@b.example:2/x", "a.example:1\\@b.example:2"},
        {"http://127.1:8/", "127.0.0.1:8"},
        {"example.com/path", "example.com"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(host_of_url(url), want) << url;
}

}  // namespace
}  // namespace zv::tools
