// The PCRE2 wrapper: Unicode classes, lazy and non-capturing groups, limits for untrusted patterns.
#include "tools/search/regex.hpp"

#include <gtest/gtest.h>

using zv::tools::Regex;

// Checks that matching works on Unicode characters and that bad or runaway patterns come back as
// error results from compile or find.
TEST(Regex, UnicodeAwareMatchingAndGroups) {
    auto r = Regex::compile(R"re((?:key)\s*=\s*"(.*?)")re");
    ASSERT_TRUE(r.ok());
    std::string s = "key\u3000=  \"a\" \"b\"";
    auto m = r->find(s);
    ASSERT_TRUE(m.ok() && m.value());
    // The (?:key) group takes no index, so groups.at(0) is the lazy group, which stops at the
    // first closing quote.
    auto g = (*m.value()).groups.at(0).value();
    EXPECT_EQ(s.substr(g.first, g.second - g.first), "a");
    auto all = Regex::compile(R"(\w+)")->find_all("h\u00e9llo w\u00f6rld");
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 2u);
    EXPECT_TRUE(Regex::compile("[\\x{FF5C}|]", {})->is_match("a\uff5cb"));
    // Two matches, before and after the two-byte letter; stepping by bytes would give three.
    auto empty = Regex::compile("x*")->find_all("\u00e9");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->size(), 2u);  // empty matches step over whole characters
}

TEST(Regex, BadPatternsAndRunawayUntrustedPatternsAreErrors) {
    auto bad = Regex::compile("(unclosed");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("at offset"), std::string::npos);
    Regex::Options o;
    o.untrusted = true;
    auto evil = Regex::compile("(a+)+$", o);
    ASSERT_TRUE(evil.ok());
    // The final "!" defeats $ however the run is split; giving up must differ from finding no
    // match.
    auto r = evil->find(std::string(5000, 'a') + "!");
    EXPECT_FALSE(r.ok());
}
