// read_file: the reading modes, their byte budget and hints, section validation, the
// intent-driven layouts over a fixture project, PDFs through the installed reader, and refusals.
#include "tools/files/read_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "../test_util.hpp"
#include "support/temp_dir.hpp"
#include "tools/search/outline/outline.hpp"
#include "tools/search/search.hpp"

namespace zv::tools {
namespace {

using test::err_text;
using test::ok_text;
using test::run;
namespace fs = std::filesystem;

std::string lines_of(int n, std::string_view prefix = "line ") {
    std::string s;
    for (int i = 1; i <= n; ++i) s += fmt::format("{}{}\n", prefix, i);
    return s;
}

// Gives the expected listing of lines from to to, both included: the number right-aligned in six
// columns, a tab, then the line. It must use the same prefix as the lines_of call that made the
// file.
std::string numbered(int from, int to, std::string_view prefix = "line ") {
    std::string s;
    for (int i = from; i <= to; ++i) s += fmt::format("{:>6}\t{}{}\n", i, prefix, i);
    return s;
}

// Files are written to a fresh directory that is also the working directory, so tests pass
// relative paths while messages are compared with the full path from p(). As cwd is built from dir
// and must go first, dir stays declared above it.
class ReadFile : public ::testing::Test {
  protected:
    zv::test::TempDir dir;
    test::ScopedCwd cwd{dir.path()};
    ReadFileTool tool;

    // For calls that should succeed; tests of refusals call run and err_text themselves.
    std::string read(nlohmann::json args) { return ok_text(run(tool, std::move(args))); }
    std::string p(std::string_view rel) const { return (dir / rel).string(); }
};

TEST_F(ReadFile, ArgumentErrors) {
    EXPECT_EQ(err_text(run(tool, {{"intent", "x"}})), "Invalid input: missing 'path' field");
    // A path of the wrong type is reported just like one that is absent.
    EXPECT_EQ(err_text(run(tool, {{"path", 3}, {"intent", "x"}})),
              "Invalid input: missing 'path' field");
    // No file "a" exists, so this message also shows that the intent is checked before the file is
    // opened.
    EXPECT_EQ(err_text(run(tool, {{"path", "a"}})), "Invalid input: missing 'intent' field");
    auto missing = err_text(run(tool, {{"path", "nope.txt"}, {"intent", "entire file"}}));
    EXPECT_EQ(missing, "Execution error: failed to read file '" + p("nope.txt") +
                           "': No such file or directory (os error 2)");
}

TEST_F(ReadFile, WholeFileIntent) {
    dir.write("150.txt", lines_of(150));
    EXPECT_EQ(read({{"path", "150.txt"}, {"intent", "entire file"}}),
              "─── " + p("150.txt") + " (150 lines) ───\n" + numbered(1, 150) +
                  "-- Total: 150 lines --\n");
    // Over 150 lines: the same layout.
    dir.write("151.txt", lines_of(151));
    // The phrase may sit inside a longer sentence and still ask for the whole file.
    EXPECT_EQ(read({{"path", "151.txt"}, {"intent", "show me the entire file please"}}),
              "─── " + p("151.txt") + " (151 lines) ───\n" + numbered(1, 151) +
                  "-- Total: 151 lines --\n");
    // A short intent reads the whole file only when no range is given: sections, an offset and
    // a limit are what is read, whatever the intent (the card shows them).
    dir.write("300.txt", lines_of(300));
    for (const char* intent : {"look", "line 10", "entire file"}) {
        EXPECT_EQ(read({{"path", "300.txt"}, {"intent", intent}, {"offset", 10}, {"limit", 2}}),
                  numbered(10, 11) + "-- Total: 300 lines --\n")
            << intent;
        EXPECT_EQ(read({{"path", "300.txt"}, {"intent", intent}, {"limit", 2}}),
                  numbered(1, 2) + "-- Total: 300 lines --\n")
            << intent;
        auto sections = read({{"path", "300.txt"},
                              {"intent", intent},
                              {"sections", {{{"start_line", 10}, {"end_line", 11}}}}});
        EXPECT_NE(sections.find(fmt::format("{:>6}\tline 11", 11)), std::string::npos) << intent;
        EXPECT_EQ(sections.find(fmt::format("{:>6}\tline 12", 12)), std::string::npos) << intent;
    }
}

TEST_F(ReadFile, WholeFileBudgetStopsAtTheLastLineThatFits) {
    std::string pad(400, 'x');
    // A line is 400 pad characters, up to three digits, a seven-byte number column and a newline.
    // 140 of them come to about 57000 bytes, so the budget runs out before the file does.
    dir.write("small.txt", lines_of(140, pad));  // about 410 bytes a line: over 50000
    dir.write("big.rs", lines_of(1000, "// " + pad));
    // The two files differ in which parameter the footer tells the reader to continue with.
    for (auto [file, hint] : {std::pair{"small.txt", "offset"}, {"big.rs", "sections parameter"}}) {
        auto out = read({{"path", file}, {"intent", "entire file"}});
        // The position of the footer is also the size in bytes of all that precedes it, and that
        // part alone is held to the budget; the footer comes on top.
        auto footer_at = out.rfind("-- Total:");
        EXPECT_LE(footer_at, READ_OUTPUT_BUDGET);
        // Each printed line has exactly one tab, the one after its number, so counting tabs counts
        // lines, and one more gives the number column of the first line left out.
        auto next_line = fmt::format("{:>6}\t", 1 + std::count(out.begin(), out.end(), '\t'));
        // Adds the size of the line left out: its number column, the pad, and 8 bytes that cover
        // "// ", up to three digits and the newline. The sum must pass the budget, or the reader
        // stopped a line too early.
        EXPECT_GT(footer_at + next_line.size() + pad.size() + 8, READ_OUTPUT_BUDGET) << file;
        EXPECT_TRUE(
            out.ends_with(fmt::format("(truncated at 50000 chars, use {} to continue) --\n", hint)))
            << out.substr(footer_at);
    }
}

TEST_F(ReadFile, RangeReads) {
    dir.write("f.txt", lines_of(300));
    // Without a limit 200 lines are read, so offset 5 ends at 5 + 200 - 1 = 204.
    EXPECT_EQ(read({{"path", "f.txt"}, {"intent", "look at the middle part"}, {"offset", 5}}),
              numbered(5, 204) + "-- Total: 300 lines --\n");
    // Lines count from 1, and an offset of 0 is the start too: below that an offset, and a limit
    // or section line below 1, names no line and is refused, never read as the first.
    EXPECT_EQ(read({{"path", "f.txt"}, {"intent", "from the start"}, {"offset", 0}, {"limit", 2}}),
              numbered(1, 2) + "-- Total: 300 lines --\n");
    for (const auto& [key, value, why] : std::vector<std::tuple<const char*, int, const char*>>{
             {"offset", -1, "'offset' must be at least 0"},
             {"offset", -5, "'offset' must be at least 0"},
             {"limit", 0, "'limit' must be at least 1"}})
        EXPECT_TRUE(err_text(run(tool, {{"path", "f.txt"}, {"intent", "look"}, {key, value}}))
                        .starts_with(std::string("Invalid input: ") + why))
            << key << " " << value;
    // One section of each form, a range starting at 0 and a single line of -1, since both forms
    // must apply the rule.
    for (const auto& section :
         {nlohmann::json{{"start_line", 0}, {"end_line", 3}}, nlohmann::json{{"line", -1}}})
        EXPECT_NE(
            err_text(run(tool, {{"path", "f.txt"}, {"intent", "look"}, {"sections", {section}}}))
                .find("lines count from 1"),
            std::string::npos)
            << section.dump();
    EXPECT_EQ(read({{"path", "f.txt"},
                    {"intent", "look at the middle part"},
                    {"offset", 300},
                    {"limit", 10}}),
              numbered(300, 300) + "-- Total: 300 lines --\n");
    // The first offset past the end is not an error. The call succeeds with the footer and a note,
    // so the caller learns the file's length.
    EXPECT_EQ(read({{"path", "f.txt"}, {"intent", "look at the middle part"}, {"offset", 301}}),
              "-- Total: 300 lines --\n(offset 301 is beyond the end of the file)");
    // A count of another kind is refused naming it, never taken as no range at all.
    for (const auto& [key, value] : std::vector<std::pair<const char*, nlohmann::json>>{
             {"offset", 2.5}, {"limit", 2.5}, {"limit", "2"}, {"offset", true}})
        EXPECT_TRUE(
            err_text(run(tool, {{"path", "f.txt"}, {"intent", "look"}, {key, value}}))
                .starts_with(fmt::format("Invalid input: '{}' must be a whole number", key)))
            << key << " " << value.dump();
}

TEST_F(ReadFile, LinesAndLongLines) {
    // The carriage return is removed along with the newline, and the newline at the end of the
    // file does not start a third line.
    dir.write("crlf.txt", "a\r\nb\n");
    EXPECT_EQ(
        read({{"path", "crlf.txt"}, {"intent", "all"}}),
        "─── " + p("crlf.txt") + " (2 lines) ───\n     1\ta\n     2\tb\n-- Total: 2 lines --\n");
    dir.write("empty.txt", "");
    EXPECT_EQ(read({{"path", "empty.txt"}, {"intent", "all"}}),
              "─── " + p("empty.txt") + " (0 lines) ───\n-- Total: 0 lines --\n");

    // A line of exactly 2000 bytes is shown in full. A longer one is cut to 1996 bytes and gets "
    // ...", which makes 2000 again.
    std::string exact(2000, 'e');
    std::string wide = std::string(1995, 'w') + "é" + std::string(3000, 'w');  // é at 1995-1996
    dir.write("long.txt", exact + "\n" + std::string(5000, 'x') + "\n" + wide + "\n");
    auto out = read({{"path", "long.txt"}, {"intent", "all"}});
    EXPECT_NE(out.find("     1\t" + exact + "\n"), std::string::npos);
    EXPECT_NE(out.find("     2\t" + std::string(1996, 'x') + " ...\n"), std::string::npos);
    // A cut at 1996 would keep byte 1995, the first half of the two-byte é, and give broken UTF-8.
    // The cut therefore moves back to 1995, before the character.
    EXPECT_NE(out.find("     3\t" + std::string(1995, 'w') + " ...\n"), std::string::npos);
}

TEST_F(ReadFile, SectionsAreMergedAndBounded) {
    dir.write("f.txt", lines_of(100));
    // The ranges come unsorted. 5-12 overlaps 10-20, making 5-20, and 21 touches its end, so
    // neighbours are joined too and the answer is the single section 5-21.
    auto out = read({{"path", "f.txt"},
                     {"intent", "the parts I named explicitly"},
                     {"sections",
                      {{{"start_line", 10}, {"end_line", 20}},
                       {{"line", 21}},
                       {{"start_line", 5}, {"end_line", 12}}}}});
    EXPECT_EQ(out, "═══ " + p("f.txt") + " (100 lines) ═══\n\n─── Section 1 (lines 5-21) ───\n" +
                       numbered(5, 21) + "-- Total: 100 lines --\n");
    // Ranges with a gap between them stay apart, and each gets a numbered block. A single line is
    // shown as the range 1-1.
    out = read({{"path", "f.txt"},
                {"intent", "the parts I named explicitly"},
                {"sections", {{{"line", 1}}, {{"start_line", 50}, {"end_line", 51}}}}});
    EXPECT_EQ(out, "═══ " + p("f.txt") + " (100 lines) ═══\n\n─── Section 1 (lines 1-1) ───\n" +
                       numbered(1, 1) + "\n─── Section 2 (lines 50-51) ───\n" + numbered(50, 51) +
                       "-- Total: 100 lines --\n");

    // 100 lines of over 1000 bytes are about twice the budget, so one valid section has to be cut
    // inside. The 200 bytes allowed below leave room for the notice and the footer.
    dir.write("wide.txt", lines_of(100, std::string(1000, 'w')));
    out = read({{"path", "wide.txt"},
                {"intent", "the parts I named explicitly"},
                {"sections", {{{"start_line", 1}, {"end_line", 100}}}}});
    EXPECT_NE(out.find("─── (truncated, continue reading with sections parameter) ───\n"
                       "-- Total: 100 lines --\n"),
              std::string::npos);
    EXPECT_LT(out.size(), READ_OUTPUT_BUDGET + 200);
}

TEST_F(ReadFile, SectionValidationErrors) {
    dir.write("f.txt", lines_of(100));
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {{{{"start_line", 3}}}, "sections[0]: missing 'end_line'"},
        {{{{"start_line", 9}, {"end_line", 2}}}, "sections[0]: start_line 9 > end_line 2"},
        {{{{"start_line", 1}, {"end_line", 500}}},
         "sections[0]: line range 1-500 exceeds file length 100"},
        {{{{"line", 1}}, {{"line", 101}}}, "sections[1]: line 101 exceeds file length 100"},
        {{{{"lines", 4}}}, "sections[0]: must have 'start_line'/'end_line' or 'line'"},
        {{7}, "sections[0]: must have 'start_line'/'end_line' or 'line'"},
        {nlohmann::json::object(), "sections must be an array"},
        {nullptr, "sections must be an array"},
        {nlohmann::json::array(), "sections array is empty"},
    };
    for (const auto& [sections, text] : cases) {
        EXPECT_EQ(err_text(run(tool, {{"path", "f.txt"},
                                      {"intent", "the parts I named explicitly"},
                                      {"sections", sections}})),
                  "Invalid input: invalid sections parameter: " + text)
            << sections.dump();
    }
}

TEST_F(ReadFile, SizeLimit) {
    // Growing an empty file with truncate fills it with zero bytes without writing 10 MB. Those
    // bytes are valid UTF-8 and hold no newline, so the file reads as one very long line. The
    // lambda has to return void because ASSERT_EQ uses a plain return.
    auto make = [&](const char* name, off_t size) {
        auto path = dir.write(name, "");
        ASSERT_EQ(::truncate(path.c_str(), size), 0);
    };
    // 10 * 1024 * 1024 is 10485760, and a file of exactly that size is still read; one byte more
    // is not.
    make("limit.txt", 10485760);
    make("over.txt", 10485761);
    EXPECT_TRUE(read({{"path", "limit.txt"}, {"intent", "all"}}).starts_with("─── "));
    // The answer starts with "Error:" but is an ordinary successful result, which is why read()
    // can be used here.
    EXPECT_EQ(read({{"path", "over.txt"}, {"intent", "all"}}),
              "Error: File '" + p("over.txt") +
                  "' is 10485761 bytes (limit: 10 MB). This file is too large to read with "
                  "read_file. Use grep to search for specific content instead.");
}

TEST_F(ReadFile, NotUtf8IsAnError) {
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The good first line does not help: the
    // whole read fails, and no part of the file is returned.
    dir.write("bin.txt", "ok\n\xff\xfe\n");
    EXPECT_EQ(err_text(run(tool, {{"path", "bin.txt"}, {"intent", "all"}})),
              "Execution error: failed to read file '" + p("bin.txt") +
                  "': stream did not contain valid UTF-8");
}

TEST_F(ReadFile, CredentialFoldersAreNotRead) {
    dir.write("home/.ssh/id_rsa", "secret\n");
    fs::create_directories(dir / "proj");
    fs::create_directory_symlink(dir / "home/.ssh", dir / "proj/keys");
    // One file is reached directly, through a symlink whose name gives nothing away, and by way of
    // "..". All three must name the same resolved path in the message, so the check has to look at
    // where a path leads and not at how it was typed.
    for (auto path : {"home/.ssh/id_rsa", "proj/keys/id_rsa", "proj/../home/.ssh/id_rsa"}) {
        auto e = err_text(run(tool, {{"path", path}, {"intent", "all"}}));
        EXPECT_EQ(e, "Permission denied: Cannot read '" + p("home/.ssh/id_rsa") +
                         "': path contains sensitive component '.ssh'")
            << path;
    }
}

// A fixture project: a Python module whose functions the intents look for.
constexpr const char* CONFIG_PY = R"(import os
import json


def load_config(path):
    """Load the configuration from disk."""
    with open(path) as f:
        return json.load(f)


def parse_config_file(text):
    return json.loads(text)


class ConfigStore:
    def save(self, data):
        os.write(data)

    def remove(self, key):
        pass


def render_page(template):
    return template.format()
)";

TEST_F(ReadFile, SelectedSectionsRankedByIntent) {
    dir.write("proj/config.py", CONFIG_PY);
    const std::string intent = "parse config file";
    auto out = read({{"path", "proj/config.py"}, {"intent", intent}});

    auto text = std::string(CONFIG_PY);
    auto lines = file_structure::split_lines(text);
    // Written by hand to match what the tool should find. Each section runs to the line before the
    // next one and so takes in the blank lines after it: load_config ends its code at 8 but its
    // section at 10. The trailing 1 marks the two methods as nested inside ConfigStore.
    std::vector<Section> sections = {
        {SectionKind::Imports, "imports", 1, 4},
        {SectionKind::Function, "load_config", 5, 10},
        {SectionKind::Function, "parse_config_file", 11, 14},
        {SectionKind::Class, "ConfigStore", 15, 22},
        {SectionKind::Function, "save", 16, 18, 1},
        {SectionKind::Function, "remove", 19, 22, 1},
        {SectionKind::Function, "render_page", 23, 24},
    };
    // The expected text is built from the same search and outline functions, so this test ties the
    // tool's layout and order to their results without fixing any score. A change in scoring alone
    // should not break it, as long as the ranking checks below still hold.
    auto result = search_sections(intent, sections, text);
    ASSERT_FALSE(result.low_confidence);
    // The hits are indexed below, so the test has to stop here if there are too few.
    ASSERT_GE(result.hits.size(), 2u);
    EXPECT_EQ(sections[result.hits[0].section_index].name, "parse_config_file");
    for (const auto& hit : result.hits) EXPECT_NE(sections[hit.section_index].name, "render_page");

    std::string expected =
        "═══ " + p("proj/config.py") + " (24 lines) ═══\n\n" +
        file_structure::render_structure_outline(sections, 24, p("proj/config.py")) + "\n" +
        fmt::format("─── Selected sections (intent: \"{}\", score: {:.2f}) ───\n\n", intent,
                    result.hits[0].score);
    // Sections are printed in order of rank, not of their place in the file, with a blank line
    // between them but none before the first.
    for (std::size_t i = 0; i < result.hits.size(); ++i) {
        const auto& s = sections[result.hits[i].section_index];
        if (i) expected += "\n";
        expected += fmt::format("─── {}. {} {} (lines {}-{}, score: {:.2f}) ───\n", i + 1,
                                section_kind_word(s.kind), s.name, s.start_line, s.end_line,
                                result.hits[i].score);
        // Line numbers start at 1 and the vector at 0, hence n - 1.
        for (auto n = s.start_line; n <= s.end_line; ++n)
            expected += fmt::format("{:>6}\t{}\n", n, lines[n - 1]);
        expected += fmt::format("─── End ({} {}) ───\n", section_kind_word(s.kind), s.name);
    }
    expected += "-- Total: 24 lines --\n";
    EXPECT_EQ(out, expected);
    // Scores read with two decimals, whatever their size ("28.00", not "28" or "2.8e+01").
    for (std::size_t at = out.find("score: "); at != std::string::npos;
         at = out.find("score: ", at + 1)) {
        auto end = out.find(')', at);
        // "score: " is seven characters long, so the number starts at at + 7 and ends before the
        // closing bracket. The shortest valid form is like "0.50": four characters, with the point
        // third from the end.
        auto score = out.substr(at + 7, end - at - 7);
        ASSERT_GE(score.size(), 4u) << score;
        EXPECT_EQ(score[score.size() - 3], '.') << score;
        EXPECT_EQ(score.find('e'), std::string::npos) << score;
    }
}

// Read by what it does, a class comes back whole, its methods inside it and not again beside it.
TEST_F(ReadFile, AnIntentReadTakesTheWholeClass) {
    constexpr const char* LOADER_PY = R"(import json


class Loader:
    """Reads the settings file."""

    def __init__(self, path):
        self.path = path

    def load(self):
        with open(self.path) as f:
            return json.load(f)

    def reload(self):
        self.cache = None
        return self.load()


def render_page(template):
    return template.format()
)";
    dir.write("loader.py", LOADER_PY);
    auto out = read(
        {{"path", "loader.py"}, {"intent", "how is the configuration loaded by the Loader class"}});
    auto lines = file_structure::split_lines(LOADER_PY);
    std::string whole;
    for (std::size_t n = 4; n <= 18; ++n) whole += fmt::format("{:>6}\t{}\n", n, lines[n - 1]);
    auto at = out.find("─── 1. class Loader (lines 4-18, score: ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find(whole + "─── End (class Loader) ───\n", at), std::string::npos) << out;
    // Looks for a method with a rank of its own, as in "2. fn load (lines". The outline writes "(3
    // lines)" after a name instead, so its entries do not match this text.
    for (const char* method : {"__init__", "load", "reload"})
        EXPECT_EQ(out.find(fmt::format(". fn {} (lines", method)), std::string::npos) << out;
    // The outline shows the methods inside their class.
    EXPECT_NE(out.find("     4    class Loader (15 lines)\n     7      fn __init__ (3 lines)\n"),
              std::string::npos)
        << out;
}

TEST_F(ReadFile, LowConfidenceAndNoMatchLayouts) {
    // Many sections named alike make every term common, so the best score stays low.
    std::string text;
    // 30 functions of two lines make 60 lines, so the "First 60 lines" block below happens to hold
    // the whole file.
    for (int i = 0; i < 30; ++i) text += fmt::format("def handler_{}():\n    pass\n", i);
    dir.write("h.py", text);
    auto low = read({{"path", "h.py"}, {"intent", "which handler does the work"}});
    EXPECT_NE(low.find("⚠️ Intent \"which handler does the work\" had low match confidence"),
              std::string::npos)
        << low.substr(0, 2000);
    EXPECT_NE(low.find("─── First 60 lines ───\n" + std::string("     1\tdef handler_0():\n")),
              std::string::npos);
    // With a weak match the ranked sections are still given, but after the opening block and the
    // warning, so the reader has something to go on if the ranking is wrong.
    EXPECT_NE(low.find("─── End of first block ───\n\n─── 1. fn handler_0"), std::string::npos);

    // Stop words only: no query terms, the whole file under the budget.
    auto none = read({{"path", "h.py"}, {"intent", "what is this about"}});
    EXPECT_NE(
        none.find("⚠️ No sections matched intent \"what is this about\". Showing full file "
                  "instead.\n\n─── Full file content ───\n     1\tdef handler_0():\n"),
        std::string::npos);
    EXPECT_TRUE(none.ends_with("    60\t    pass\n-- Total: 60 lines --\n"));
}

TEST_F(ReadFile, NoStructureLayout) {
    // The file has no headings, so there are no sections to score and the content is shown in
    // full, whatever the intent asks for.
    dir.write("notes.md", "hello\nworld\n");
    EXPECT_EQ(read({{"path", "notes.md"}, {"intent", "find the greeting text"}}),
              "═══ " + p("notes.md") +
                  " (2 lines) ═══\n\n(No recognizable structure in this file)\n\n─── Full file "
                  "content ───\n     1\thello\n     2\tworld\n-- Total: 2 lines --\n");
}

TEST_F(ReadFile, SelectedAnswerStaysWithinTheBudget) {
    std::string body;
    // Each body line is 40 bytes, so the best match alone is 120000 bytes and has to be cut inside
    // the section; leaving out lower-ranked hits would not be enough.
    for (int i = 0; i < 3000; ++i) body += "    total = total + compute_value(item)\n";
    dir.write("big.py", "def compute_value(item):\n" + body + "def other():\n    pass\n");
    auto out = read({{"path", "big.py"}, {"intent", "compute value function"}});
    EXPECT_NE(out.find("─── 1. fn compute_value"), std::string::npos);
    // The 120 bytes above the budget are for the footer with its truncation note.
    EXPECT_LE(out.size(), READ_OUTPUT_BUDGET + 120);
    EXPECT_TRUE(
        out.ends_with("(truncated at 50000 chars, use sections parameter to continue) --\n"));
}

TEST_F(ReadFile, HugeOutlineIsCut) {
    std::string text;
    // The names alone add up to over 58000 bytes, more than the budget, so the outline has to be
    // shortened before any section is shown. It then says how many entries were left out.
    for (int i = 0; i < 3000; ++i) text += fmt::format("fn function_number_{}() {{}}\n", i);
    dir.write("many.rs", text);
    auto out = read({{"path", "many.rs"}, {"intent", "function number 2999"}});
    EXPECT_NE(out.find(" more sections not shown)\n─── End of structure"), std::string::npos);
    EXPECT_LE(out.size(), READ_OUTPUT_BUDGET + 120);
}

class ReadPdf : public ReadFile {
  protected:
    // The extractor is set outside the fixture and would outlive the test. Clearing it keeps a
    // fake from answering in a later one, and the test without a reader depends on that.
    void TearDown() override { set_pdf_text_extractor(nullptr); }
};

TEST_F(ReadPdf, PagesAreSections) {
    dir.write("doc.pdf", "%PDF-fake");
    set_pdf_text_extractor([](const fs::path&, const CancelFlag*,
                              const platform::ReadOptions&) -> Result<std::string, ToolError> {
        return std::string(
            "--- Page 1 ---\nIntroduction to caching\n\n--- Page 2 ---\n"
            "Eviction policies and expiry\n\n");
    });
    auto out = read({{"path", "doc.pdf"}, {"intent", "eviction policies explained"}});
    EXPECT_NE(out.find("     4    heading Page 2 (3 lines)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("─── 1. heading Page 2 (lines 4-6"), std::string::npos) << out;

    // An exception from the reader must come back as an ordinary tool error carrying its message,
    // not escape from run.
    set_pdf_text_extractor([](const fs::path&, const CancelFlag*,
                              const platform::ReadOptions&) -> Result<std::string, ToolError> {
        throw std::runtime_error("reader crashed");
    });
    EXPECT_EQ(err_text(run(tool, {{"path", "doc.pdf"}, {"intent", "all"}})),
              "Execution error: PDF reading task panicked: reader crashed");
}

TEST_F(ReadPdf, WithoutAReaderPdfsFail) {
    // The upper-case extension shows that PDFs are recognised whatever the case. The bytes are
    // plain text, so without that the file would simply have been read.
    dir.write("doc.PDF", "%PDF-fake");
    EXPECT_EQ(
        err_text(run(tool, {{"path", "doc.PDF"}, {"intent", "all"}})),
        "Execution error: failed to open PDF '" + p("doc.PDF") + "': no PDF reader is available");
}

TEST(ReadFileSlots, DescribeTheTool) {
    ReadFileTool tool;
    EXPECT_EQ(tool.name(), "read_file");
    EXPECT_EQ(tool.category(), ToolCategory::ReadOnly);
    EXPECT_FALSE(tool.daily_disabled());
    auto schema = tool.input_schema();
    EXPECT_EQ(schema["required"], (nlohmann::json{"path", "intent"}));
    // The second form of a section is the single line, which needs no other key.
    EXPECT_EQ(schema["properties"]["sections"]["items"]["oneOf"][1]["required"],
              nlohmann::json{"line"});
    // Searches the whole schema as text, so a default added to a property at any depth is found.
    EXPECT_EQ(schema.dump().find("\"default\""), std::string::npos);
}

}  // namespace
}  // namespace zv::tools

namespace zv::tools {
namespace {

// read_file answers on the model's view of a file holding the program's key: its lines, and an
// intent that guesses at the key's characters scores alike right or wrong.
TEST_F(ReadFile, AFileHoldingTheKeyIsReadAsTheModelSeesIt) {
    // The value is made up and set in the environment for this test; the redaction works by
    // finding that value in the file's text.
    const std::string key = "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8";
    zv::test::ScopedEnv env("ZORVINTA_API_KEY", key);
    std::string py = "def first():\n    token = '" + key + "'\n    return token\n\n";
    for (int i = 0; i < 200; ++i) py += "def other_" + std::to_string(i) + "():\n    pass\n\n";
    dir.write("app.py", py);
    auto whole = read({{"path", "app.py"}, {"intent", "entire file"}});
    EXPECT_EQ(whole.find("CANARY"), std::string::npos);
    // The mark names the variable and leaves the quotes and the code around it as they were, so
    // the line still reads as an assignment.
    EXPECT_NE(whole.find("token = '[redacted: ZORVINTA_API_KEY]'"), std::string::npos);
    // The answers differ only where they repeat the intent.
    auto answer = [&](const std::string& guess) {
        auto intent = "where is canary envkey " + guess + " used";
        auto text = read({{"path", "app.py"}, {"intent", intent}});
        for (auto at = text.find(intent); at != std::string::npos; at = text.find(intent))
            text.replace(at, intent.size(), "INTENT");
        return text;
    };
    // The first guess is right and the second differs only in its last character. If sections were
    // scored on the raw file, the right one could match a term and change a score or the order;
    // equal answers show that scoring uses the redacted text.
    EXPECT_EQ(answer("a1b2c3d4e5f6g7h8"), answer("a1b2c3d4e5f6g7h9"));
}

}  // namespace
}  // namespace zv::tools
