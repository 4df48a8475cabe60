// Personas: the built-in persona, the row conversion, error texts and the TOML form.
#include "skills/persona.hpp"

#include <gtest/gtest.h>

namespace zv::types {
namespace {

TEST(Persona, BuiltinAndItsRow) {
    PersonaDef p = builtin_coder_persona();
    // The size counts bytes: the text has 70 characters, and its dash takes three bytes in UTF-8.
    EXPECT_EQ(p.domain_description.size(), 72u);
    EXPECT_EQ(p.default_mode, InteractionMode::Act);
    EXPECT_FALSE(p.tool_whitelist);
    EXPECT_EQ(tab_info_from_persona(p),
              (PersonaTabInfo{"coder", "Coder", "Coder", "#4ade80", false, true,
                              "Default programming assistant persona"}));
    // Being built-in is decided by an exact comparison of the id. Everything else in p is still
    // the built-in persona, but a capital letter or a trailing space makes it an ordinary one.
    p.id = "Coder";
    EXPECT_FALSE(tab_info_from_persona(p).is_builtin);
    p.id = "coder ";
    EXPECT_FALSE(tab_info_from_persona(p).is_builtin);
}

TEST(Persona, ErrorTexts) {
    EXPECT_EQ(PersonaError::parse("a.toml", "bad").display(),
              "Failed to parse persona file 'a.toml': bad");
    EXPECT_EQ(PersonaError::not_found("x").display(), "Persona 'x' not found");
    EXPECT_EQ(PersonaError::agent_not_found("x").display(), "Agent 'x' not found");
    EXPECT_EQ(PersonaError::cannot_modify_builtin().display(),
              "Cannot modify or delete the built-in coder persona");
    EXPECT_EQ(PersonaError::cannot_demote_builtin().display(),
              "Cannot demote the built-in coder persona");
    EXPECT_EQ(PersonaError::invalid_id("a b").display(), "Invalid persona ID 'a b'");
    EXPECT_EQ(PersonaError::already_exists("x").display(), "Persona 'x' already exists");
    auto io = PersonaError::io(std::make_error_code(std::errc::permission_denied));
    // The system's wording differs between platforms, so the expected text is taken from the error
    // code itself.
    EXPECT_EQ(io.display(), "IO error: " + io.io_error.message());
}

// Optional fields without a value (source agent, tool whitelist, model) get no line at all,
// whereas empty strings are written as "". The order of the lines is part of what is checked.
TEST(PersonaToml, BuiltinWritesFifteenLines) {
    std::string text = persona_to_toml(builtin_coder_persona());
    EXPECT_EQ(text,
              "id = \"coder\"\nname = \"Coder\"\n"
              "description = \"Default programming assistant persona\"\n"
              "domain_label = \"Coding\"\ndomain_priority = 4\n"
              "domain_description = \"Coding \xE2\x80\x94 Writing/refactoring code, implementing "
              "functions, unit tests.\"\n"
              "color = \"#4ade80\"\ntab_label = \"Coder\"\ndefault_mode = \"Act\"\n"
              "system_prompt_plan = \"\"\nsystem_prompt_ask = \"\"\nsystem_prompt_act = \"\"\n"
              "system_prompt_yolo = \"\"\ncreated_at = \"\"\nupdated_at = \"\"\n");
    // Reading the text back must give an equal persona, so the optional fields left out have to
    // come back as unset.
    auto back = persona_from_toml(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, builtin_coder_persona());
}

// The writer picks a TOML string form by content. The values below each force a different form,
// and the final comparison shows that none of them changes the value.
TEST(PersonaToml, StringFormsAndRoundTrip) {
    PersonaDef p = builtin_coder_persona();
    p.id = "reviewer";
    p.source_agent = "rev";
    // An empty whitelist is not the same as none: it must be written as [] and come back as an
    // empty list.
    p.tool_whitelist = std::vector<std::string>{};
    p.model = "C:\\models\\m";                          // backslash, no quote: literal string
    p.system_prompt_plan = "You plan.\nStep by step.";  // multi-line basic
    p.system_prompt_ask = "has \\ and\nline";           // multi-line literal
    // The text holds both kinds of triple quote and a carriage return, so neither multi-line form
    // could carry it unescaped.
    p.system_prompt_act = "cr\r\nand '''\"\"\"";        // escaped multi-line
    p.system_prompt_yolo = "tab\there \"q\" 'a'";       // escaped single line
    p.created_at = "1700000000000";
    // Control characters have to be escaped in TOML, while the non-ASCII letters after them are
    // written as they are.
    p.updated_at = "\x01\x7f 日本";
    std::string text = persona_to_toml(p);
    EXPECT_NE(text.find("tool_whitelist = []\n"), std::string::npos);
    EXPECT_NE(text.find("model = 'C:\\models\\m'\n"), std::string::npos);
    // TOML drops a line break directly after the opening quotes, so the text can start on its own
    // line without gaining one.
    EXPECT_NE(text.find("system_prompt_plan = \"\"\"\nYou plan.\nStep by step.\"\"\"\n"),
              std::string::npos);
    EXPECT_NE(text.find("system_prompt_ask = '''\nhas \\ and\nline'''\n"), std::string::npos);
    EXPECT_NE(text.find("日本"), std::string::npos);
    auto back = persona_from_toml(text);
    ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
    EXPECT_EQ(*back, p);
}

// Removes the line of one key. The key must be present, since erase throws on a position that was
// not found. The search takes the first "key = " in the text, even inside a longer key: "name"
// works because its own line is the first match.
std::string without(std::string text, std::string_view key) {
    auto pos = text.find(std::string(key) + " = ");
    auto end = text.find('\n', pos);
    return text.erase(pos, end - pos + 1);
}

// Swaps what stands after "key = " up to the line's end; the 3 is the length of " = ". The value
// is raw TOML, so a string needs its own quotes: 4 and "4" are different cases. The key must be
// present and its value must fit on one line.
std::string with_value(std::string text, std::string_view key, std::string_view value) {
    auto pos = text.find(std::string(key) + " = ");
    auto start = pos + key.size() + 3;
    return text.replace(start, text.find('\n', pos) - start, value);
}

TEST(PersonaToml, ReadingErrors) {
    const std::string good = persona_to_toml(builtin_coder_persona());
    // Each message is a fragment searched for in the error. With both name and created_at gone,
    // name is reported, the earlier of the two. 256 and -1 lie just outside what a u8 holds, mode
    // names are case-sensitive, and a date without quotes is a TOML date, not a string.
    const std::pair<std::string, std::string> cases[] = {
        {"", "missing field `id`"},
        {"id = \"x\"\n", "missing field `name`"},
        {without(good, "updated_at"), "missing field `updated_at`"},
        {without(without(good, "name"), "created_at"), "missing field `name`"},
        {with_value(good, "domain_priority", "256"), "invalid value: integer `256`, expected u8"},
        {with_value(good, "domain_priority", "-1"), "invalid value: integer `-1`, expected u8"},
        {with_value(good, "domain_priority", "\"4\""), "invalid type: string \"4\", expected u8"},
        {with_value(good, "domain_priority", "4.0"),
         "invalid type: floating point `4.0`, expected u8"},
        {with_value(good, "default_mode", "\"act\""),
         "unknown variant `act`, expected one of `Plan`, `Ask`, `Act`, `Yolo`, `Governance`"},
        {with_value(good, "default_mode", "\"YOLO\""), "unknown variant `YOLO`"},
        {with_value(good, "default_mode", "3"), "wanted string or table"},
        {with_value(good, "created_at", "1979-05-27T07:32:00Z"),
         "invalid type: map, expected a string"},
    };
    for (const auto& [text, message] : cases) {
        auto r = persona_from_toml(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_NE(r.error().find(message), std::string::npos) << r.error();
    }
    // A bad value wins over a missing key, and the first bad value in the text is the one named.
    auto both = persona_from_toml(without(with_value(good, "name", "1"), "updated_at"));
    ASSERT_FALSE(both.ok());
    EXPECT_NE(both.error().find("TOML parse error at line 2"), std::string::npos) << both.error();
    EXPECT_NE(both.error().find("invalid type: integer `1`, expected a string"), std::string::npos);
    // Keys may be appended because the written text opens no table; they still belong to the top
    // level. One wrong element is enough to refuse the whole list.
    auto list = persona_from_toml(good + "tool_whitelist = [\"a\", 2]\n");
    ASSERT_FALSE(list.ok());
    EXPECT_NE(list.error().find("invalid type: integer `2`, expected a string"), std::string::npos);
    // TOML forbids defining a key twice, so the second id is an error and does not replace the
    // first.
    auto dup = persona_from_toml(good + "id = \"again\"\n");
    EXPECT_FALSE(dup.ok());
    auto syntax = persona_from_toml("id = \"x\"\nname = \n");
    ASSERT_FALSE(syntax.ok());
    EXPECT_TRUE(syntax.error().starts_with("TOML parse error at line 2, column")) << syntax.error();
}

TEST(PersonaToml, LenientWhereAllowed) {
    std::string good = persona_to_toml(builtin_coder_persona());
    // Unknown keys and tables are ignored, before and after the known ones. The table has to come
    // last, because keys written after its header would belong to it.
    auto r = persona_from_toml("extra = 1\n" + with_value(good, "default_mode", "\"Governance\"") +
                               "other = \"x\"\n[table]\nk = 1\n");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->default_mode, InteractionMode::Governance);
    // 255 is the largest value a u8 holds, the counterpart to the refused 256.
    auto edge = persona_from_toml(with_value(good, "domain_priority", "255"));
    ASSERT_TRUE(edge.ok());
    EXPECT_EQ(edge->domain_priority, 255);
    // In quotes the same date is an ordinary string and is kept character for character.
    auto quoted = persona_from_toml(with_value(good, "created_at", "\"1979-05-27T07:32:00Z\""));
    ASSERT_TRUE(quoted.ok());
    EXPECT_EQ(quoted->created_at, "1979-05-27T07:32:00Z");
}

}  // namespace
}  // namespace zv::types
