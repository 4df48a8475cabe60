// Skill files: front matter reading, the name rule, and the text written back.
#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"
#include "skills/frontmatter.hpp"

namespace zv::skills {
namespace {

using test::TempDir;

TEST(SkillFile, FrontMatterCases) {
    struct Case {
        // skill tells whether the text should parse as a skill at all; name and body are compared
        // only if it does.
        const char* text;
        bool skill;
        const char* name;
        const char* body;
    };
    // Front matter that is unclosed, empty, has a duplicate key or a value of the wrong type means
    // no skill. An invalid name alone just falls back to "fb". A byte order mark hides the opening
    // dashes, so the whole text becomes the body. The closing mark matches three dashes, so "----
    // tail" leaves "- tail".
    const Case cases[] = {
        {"\xEF\xBB\xBF---\nname: x\n---\nB", true, "fb", "\xEF\xBB\xBF---\nname: x\n---\nB"},
        {"---\nrule only\n", false, "", ""},
        {"---\n---\ntext", false, "", ""},
        {"---\nname: a\nname: b\ndescription: d\n---\nB", false, "", ""},
        {"---\ndescription: d\ndaily_disabled: yes\n---\nB", false, "", ""},
        {"---\ndescription: d\ndaily_disabled: \"true\"\n---\nB", false, "", ""},
        {"---\ndescription: d\nallowed-tools: [a, b]\n---\nB", false, "", ""},
        {"---\r\nname: crlf\r\ndescription: d\r\n---\r\nBody\r\n", true, "crlf", "Body"},
        {"---\nname: has space\ndescription: d\n---\nBody", true, "fb", "Body"},
        {"  \n---\nname: ok\ndescription: d\n---- tail\n", true, "ok", "- tail"},
        {"plain text\n", true, "fb", "plain text"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto path = dir.write("fb.md", c.text);
        auto s = parse_skill_file(path, "fb", SkillScope::User);
        ASSERT_EQ(s.has_value(), c.skill) << c.text;
        // A case that is rightly no skill ends here, as s holds nothing to read.
        if (!s) continue;
        EXPECT_EQ(s->name, c.name) << c.text;
        EXPECT_EQ(s->body, c.body) << c.text;
    }
}

TEST(SkillFile, FieldsRunAsToolsAndFlag) {
    TempDir dir;
    auto read = [&](const std::string& fm) {
        return parse_skill_file(dir.write("s.md", "---\ndescription: d\n" + fm + "\n---\nB"), "s",
                                SkillScope::Project);
    };
    // Case and surrounding blanks do not matter, but the word itself must match: "sub-agent" falls
    // back to Inline without an error.
    EXPECT_EQ(read("runAs: SubAgent")->run_as, SkillRunAs::Subagent);
    EXPECT_EQ(read("runAs: \" subagent \"")->run_as, SkillRunAs::Subagent);
    EXPECT_EQ(read("runAs: sub-agent")->run_as, SkillRunAs::Inline);
    // The list is split at commas, trimmed, and cleared of empty parts.
    EXPECT_EQ(read("allowed-tools: \" read_file , , grep ,\"")->allowed_tools,
              (std::vector<std::string>{"read_file", "grep"}));
    // When nothing is left after that, the field is unset, not an empty list.
    EXPECT_FALSE(read("allowed-tools: \",\"")->allowed_tools.has_value());
    auto s = read("model: m1\ndaily_disabled: true");
    EXPECT_EQ(s->model, "m1");
    EXPECT_TRUE(s->daily_disabled);
    EXPECT_EQ(s->scope, SkillScope::Project);
}

TEST(SkillFile, MissingDescriptionWarnsAndBrokenFileIsNamedOnce) {
    TempDir dir;
    test::LogCapture logs;
    parse_skill_file(dir.write("plain.md", "no front matter"), "plain", SkillScope::User);
    // A file without front matter gives no warning, although it has no description either.
    EXPECT_EQ(logs.text(), "");
    auto nodesc = dir.write("nodesc.md", "---\nname: nd\n---\nB");
    parse_skill_file(nodesc, "nodesc", SkillScope::User);
    EXPECT_TRUE(logs.has("[skills] \"nd\" at " + nodesc.string() +
                         " has no description — it won't appear in the skills index"));
    auto broken = dir.write("broken.md", "---\nname: [\n---\nB");
    // The same broken file is read twice, but the log may name it just once, so a repeated listing
    // does not repeat the warning.
    parse_skill_file(broken, "broken", SkillScope::User);
    parse_skill_file(broken, "broken", SkillScope::User);
    auto text = logs.text();
    auto first = text.find("skipped " + broken.string());
    // This must stop the test on failure: with npos, first + 1 would wrap to 0 and the next search
    // would start from the beginning.
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("skipped " + broken.string(), first + 1), std::string::npos);
}

TEST(SkillFile, NameRule) {
    EXPECT_TRUE(is_valid_skill_name(std::string(64, 'a')));
    EXPECT_FALSE(is_valid_skill_name(std::string(65, 'a')));
    std::string kana;
    // The limit of 64 counts bytes, not characters: 22 characters of three bytes make 66 and fail,
    // while 21 make 63 and pass.
    for (int i = 0; i < 22; ++i) kana += "\xE3\x81\x82";  // 66 bytes
    EXPECT_FALSE(is_valid_skill_name(kana));
    EXPECT_TRUE(is_valid_skill_name(kana.substr(0, 63)));
    // Dots are allowed anywhere, even three alone; just "." and ".." are refused, as they mean
    // folders in a path.
    for (const char* good : {"a.b", "-x-", "...", "snake_case"}) {
        EXPECT_TRUE(is_valid_skill_name(good)) << good;
    }
    for (const char* bad : {"", ".", "..", "a b", "a/b", "../x"}) {
        EXPECT_FALSE(is_valid_skill_name(bad)) << bad;
    }
}

TEST(SkillFile, RenderedTextReadsBack) {
    Skill s;
    s.name = "x";
    s.description = "d";
    s.body = "B";
    // Run mode and flag are written even at their defaults, while an unset tool list gets no line.
    EXPECT_EQ(skill_file_text(s),
              "---\nname: x\ndescription: d\nrunAs: inline\ndaily_disabled: false\n---\n\nB\n");
    TempDir dir;
    // Written plainly, these would be read as something else: a nested key, a comment, null, a
    // list item. The value with line breaks would even add a daily_disabled key of its own, which
    // the last check in the loop looks for.
    for (const char* desc : {"a: b # c", "#lead", "two\nlines\ndaily_disabled: true", "\"quoted\"",
                             "null", "- dash", "tab\there", "back\\slash"}) {
        s.description = desc;
        auto path = dir / "x.md";
        ASSERT_TRUE(write_file_atomic(path, skill_file_text(s), false));
        auto back = parse_skill_file(path, "x", SkillScope::User);
        ASSERT_TRUE(back) << desc;
        EXPECT_EQ(back->description, desc);
        EXPECT_FALSE(back->daily_disabled) << desc;
    }
}

}  // namespace
}  // namespace zv::skills
