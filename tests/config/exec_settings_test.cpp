// The shell settings: their merge over files and their conversion, which fails closed.
#include "config/exec_settings.hpp"

#include <gtest/gtest.h>

#include "config/embedding.hpp"
#include "config/file_config.hpp"

namespace zv::config {
namespace {

TEST(ExecSettings, SecurityTexts) {
    // Blanks around the text and letter case do not matter, and "relaxed" and "whitelist" are
    // accepted as other names for full and allowlist. Empty or unknown text means Deny, so a slip
    // such as "alowlist" blocks commands instead of allowing them.
    const std::pair<const char*, ExecSecurity> cases[] = {
        {"relaxed", ExecSecurity::Full},
        {"  DENY \t", ExecSecurity::Deny},
        {"\xC2\xA0"
         "deny\xE3\x80\x80",
         ExecSecurity::Deny},  // Unicode blanks
        {"Whitelist", ExecSecurity::Allowlist},
        {"allowlist", ExecSecurity::Allowlist},
        {"Full", ExecSecurity::Full},
        {"", ExecSecurity::Deny},
        {"alowlist", ExecSecurity::Deny},
        {"anything", ExecSecurity::Deny},
    };
    for (auto [text, expected] : cases) EXPECT_EQ(parse_exec_security(text), expected) << text;
}

TEST(ExecSettings, AskTexts) {
    // Of these texts "on-denied" alone turns the confirmation off; empty and unknown ones ask.
    const std::pair<const char*, bool> cases[] = {
        {"on-denied", false}, {"ON-EVERY-COMMAND", true}, {" always", true},
        {"", true},           {"sometimes", true},
    };
    for (auto [text, expected] : cases) EXPECT_EQ(parse_exec_ask(text), expected) << text;
}

// Failing closed concerns texts that are set badly; untouched settings allow everything without
// asking.
TEST(ExecSettings, DefaultsMeanFullWithoutConfirmation) {
    Config c;
    EXPECT_EQ(parse_exec_security(c.tools.security), ExecSecurity::Full);
    EXPECT_FALSE(parse_exec_ask(c.tools.ask));
    EXPECT_TRUE(c.tools.allowlist.empty());
}

TEST(ExecSettings, FilesReplaceOnlyTheKeysTheySet) {
    // Parses one file and merges it into c, as a further configuration layer would be.
    auto apply = [](Config& c, std::string_view text) {
        auto f = parse_file_config(text);
        ASSERT_TRUE(f.ok()) << f.error().display();
        c.apply_file(std::move(*f));
    };
    Config c;
    apply(c, "[tools]\n[tools.exec]\n");
    EXPECT_EQ(c.tools, ExecSettings{});
    apply(c, "[tools.exec]\nsecurity = \"allowlist\"\nallowlist = [\"ls\"]\n");
    // Keys are case-sensitive: "Security" counts as unknown and is skipped, so the earlier
    // "allowlist" stays in force.
    apply(c, "[tools.exec]\nask = \"always\"\nSecurity = \"deny\"\nother = [1]\n");
    EXPECT_EQ(c.tools, (ExecSettings{"allowlist", "always", {"ls"}}));
    // An empty list is a value that was set, so it replaces ["ls"]; an absent key would have kept
    // it.
    apply(c, "tools.exec.allowlist = []\n");
    EXPECT_EQ(c.tools, (ExecSettings{"allowlist", "always", {}}));
}

TEST(Embedding, ActorRunsOnlyForACompleteEnabledRecord) {
    // Each step changes one condition: the switch, the provider with its model, and the second
    // argument must all be in place, and clearing the model alone turns the answer back to false.
    EmbeddingConfig e;
    EXPECT_FALSE(embedding_actor_wanted(e, true));
    e.enabled = true;
    EXPECT_FALSE(embedding_actor_wanted(e, true));
    e.provider = "ollama";
    e.model = "nomic";
    EXPECT_TRUE(embedding_actor_wanted(e, true));
    EXPECT_FALSE(embedding_actor_wanted(e, false));
    e.model.clear();
    EXPECT_FALSE(embedding_actor_wanted(e, true));
}

}  // namespace
}  // namespace zv::config
