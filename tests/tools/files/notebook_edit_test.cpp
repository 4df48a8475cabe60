// NotebookEdit: the three edit modes, cells that stay valid nbformat, the written form, the cell
// number that must be given, refusals, and the backup before the file is replaced.
#include "tools/files/notebook_edit.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../test_util.hpp"
#include "support/temp_dir.hpp"
#include "tools/files/backup_hook.hpp"

namespace zv::tools {
namespace {

using nlohmann::json;
using test::err_text;
using test::ok_text;
using test::run;
namespace fs = std::filesystem;

// Builds one cell of each state the edits must handle: index 0 is markdown, 1 is a code cell that
// has run (count 3, one output), 2 is a code cell with no source. A braced list of plain strings
// becomes a JSON array, so {"# Title"} is a one-line source list, not a string.
json notebook(int minor = 4) {
    return {{"cells",
             {{{"cell_type", "markdown"}, {"metadata", json::object()}, {"source", {"# Title"}}},
              {{"cell_type", "code"},
               {"execution_count", 3},
               {"metadata", json::object()},
               {"outputs", {{{"output_type", "stream"}, {"text", "hi"}}}},
               {"source", {"print('hi')"}}},
              {{"cell_type", "code"},
               {"execution_count", nullptr},
               {"metadata", json::object()},
               {"outputs", json::array()},
               {"source", json::array()}}}},
            {"metadata", {{"kernelspec", {{"name", "python3"}}}}},
            {"nbformat", 4},
            {"nbformat_minor", minor}};
}

// Each test gets its own directory holding nb.ipynb and works in it, so relative paths resolve
// there. dir must stay declared before cwd: cwd is built from dir.path() and, as members are
// destroyed in reverse order, it goes before the directory does.
class NotebookEdit : public ::testing::Test {
  protected:
    zv::test::TempDir dir;
    test::ScopedCwd cwd{dir.path()};
    NotebookEditTool tool;
    int backups = 0;

    void SetUp() override {
        // The hook captures this and is held outside the fixture, so TearDown has to take it away
        // before the fixture is destroyed; otherwise a later edit would call into a dead object.
        set_backup_function([this](const fs::path&) -> Status<ToolError> {
            ++backups;
            return ok();
        });
        dir.write("nb.ipynb", notebook().dump(1));
    }
    void TearDown() override { set_backup_function(nullptr); }

    std::string p(std::string_view rel) const { return (dir / rel).string(); }
    // Parses the file again from disk on each call, so assertions see what was written and not
    // what the tool held in memory.
    json saved() const { return json::parse(dir.read("nb.ipynb")); }
    ToolResult call(json args) {
        // Fills in the path only when the key is absent, which lets a test pass a wrong path, even
        // a number, and have it reach the tool unchanged.
        if (!args.contains("notebook_path")) args["notebook_path"] = "nb.ipynb";
        return run(tool, std::move(args));
    }
};

TEST_F(NotebookEdit, ReplaceKeepsTheCellsTypeAndOutputs) {
    // The text is split after each newline and the pieces keep theirs, but the final newline is
    // dropped: "# New\n\ntext\n" gives "# New\n", "\n", "text" with no empty last piece.
    EXPECT_EQ(ok_text(call({{"cell_number", 0}, {"new_source", "# New\n\ntext\n"}})),
              "Successfully replaced cell 0 in '" + p("nb.ipynb") + "' (3 cells)");
    EXPECT_EQ(saved()["cells"][0], (json{{"cell_type", "markdown"},
                                         {"metadata", json::object()},
                                         {"source", {"# New\n", "\n", "text"}}}));

    ASSERT_TRUE(call({{"cell_number", 1}, {"new_source", "print(2)"}}).ok());
    auto code = saved()["cells"][1];
    EXPECT_EQ(code["source"], json{"print(2)"});
    // Replacing the source leaves the old run's count and outputs in place; they are not reset
    // although the code has changed.
    EXPECT_EQ(code["execution_count"], 3);
    EXPECT_EQ(code["outputs"].size(), 1u);

    // Turning markdown into code gives the keys a code cell needs; back again drops them.
    ASSERT_TRUE(call({{"cell_number", 0}, {"new_source", "x = 1"}, {"cell_type", "code"}}).ok());
    EXPECT_EQ(saved()["cells"][0], (json{{"cell_type", "code"},
                                         {"execution_count", nullptr},
                                         {"metadata", json::object()},
                                         {"outputs", json::array()},
                                         {"source", {"x = 1"}}}));
    ASSERT_TRUE(
        call({{"cell_number", 1}, {"new_source", "notes"}, {"cell_type", "markdown"}}).ok());
    // The comparison is of the whole cell, so a leftover execution_count or outputs key, which
    // nbformat does not allow on markdown, would fail it.
    EXPECT_EQ(
        saved()["cells"][1],
        (json{{"cell_type", "markdown"}, {"metadata", json::object()}, {"source", {"notes"}}}));
    // Four edits succeeded above, and each one asked for exactly one backup.
    EXPECT_EQ(backups, 4);
}

TEST_F(NotebookEdit, InsertAndDelete) {
    EXPECT_EQ(
        ok_text(call({{"cell_number", 0}, {"new_source", "a\r\nb\n"}, {"edit_mode", "insert"}})),
        "Successfully inserted cell after #0 in '" + p("nb.ipynb") + "' (4 cells)");
    auto cells = saved()["cells"];
    EXPECT_EQ(cells[1], (json{{"cell_type", "code"},
                              {"execution_count", nullptr},
                              {"metadata", json::object()},
                              {"outputs", json::array()},
                              {"source", {"a\n", "b"}}}));
    EXPECT_EQ(cells[2]["source"], json{"print('hi')"});

    // After the last cell the new one is appended.
    EXPECT_EQ(ok_text(call({{"cell_number", 4},
                            {"new_source", ""},
                            {"edit_mode", "insert"},
                            {"cell_type", "markdown"}})),
              "Successfully inserted cell after #4 in '" + p("nb.ipynb") + "' (5 cells)");
    EXPECT_EQ(
        saved()["cells"][4],
        (json{{"cell_type", "markdown"}, {"metadata", json::object()}, {"source", json::array()}}));

    // Index 2 is the print('hi') cell that the first insert pushed down. Once it is gone the empty
    // code cell takes its place, which the next check confirms by its empty source.
    EXPECT_EQ(ok_text(call({{"cell_number", 2}, {"edit_mode", "delete"}})),
              "Successfully deleted cell 2 from '" + p("nb.ipynb") + "' (4 cells remaining)");
    EXPECT_EQ(saved()["cells"][2]["source"], json::array());
}

TEST_F(NotebookEdit, EmptyNotebookAndCellIds) {
    // Cell ids entered the format with minor version 5, so this notebook makes the tool create
    // them.
    dir.write("nb.ipynb",
              json{{"cells", json::array()}, {"nbformat", 4}, {"nbformat_minor", 5}}.dump());
    // In an empty notebook 0 equals the cell count, so the cell is appended. The same number in
    // the second call means "after cell 0", which is why "first" stays at index 0.
    ASSERT_TRUE(call({{"cell_number", 0}, {"new_source", "first"}, {"edit_mode", "insert"}}).ok());
    ASSERT_TRUE(call({{"cell_number", 0}, {"new_source", "second"}, {"edit_mode", "insert"}}).ok());
    auto cells = saved()["cells"];
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[0]["source"], json{"first"});
    ASSERT_TRUE(cells[0]["id"].is_string());
    EXPECT_NE(cells[0]["id"], cells[1]["id"]);

    ASSERT_TRUE(call({{"cell_number", 1}, {"edit_mode", "delete"}}).ok());
    EXPECT_EQ(ok_text(call({{"cell_number", 0}, {"edit_mode", "delete"}})),
              "Successfully deleted cell 0 from '" + p("nb.ipynb") + "' (0 cells remaining)");
}

TEST_F(NotebookEdit, WrittenForm) {
    // The input has its keys out of order, a source that is a plain string, a raw cell and a
    // number with a spare zero. The output has sorted keys, a two-space indent, source as a list,
    // 1.5 for 1.50, unescaped Japanese text and no newline at the end. The raw type survives
    // because no cell_type was passed.
    dir.write("nb.ipynb", R"({"nbformat_minor": 4, "cells": [{"source": "x", "cell_type": "raw",
 "metadata": {}}], "metadata": {"lang": "日本", "v": 1.50}, "nbformat": 4})");
    ASSERT_TRUE(call({{"cell_number", 0}, {"new_source", "y"}}).ok());
    EXPECT_EQ(dir.read("nb.ipynb"), R"({
  "cells": [
    {
      "cell_type": "raw",
      "metadata": {},
      "source": [
        "y"
      ]
    }
  ],
  "metadata": {
    "lang": "日本",
    "v": 1.5
  },
  "nbformat": 4,
  "nbformat_minor": 4
})");
}

TEST_F(NotebookEdit, CellNumberMustBeAnIndex) {
    const std::string before = dir.read("nb.ipynb");
    // Null stands for leaving the argument out. The last value is 2 to the power 63, one more than
    // a signed 64-bit integer can hold, and it must be refused rather than wrap round.
    for (json bad : {json(), json(2.0), json("1"), json(9223372036854775808ULL)}) {
        json args = {{"new_source", "x"}, {"edit_mode", "delete"}};
        if (!bad.is_null()) args["cell_number"] = bad;
        EXPECT_EQ(err_text(call(args)),
                  "Invalid input: 'cell_number' is required and must be a non-negative integer")
            << bad.dump();
    }
    for (const char* mode : {"replace", "insert", "delete"}) {
        // An integer of -1 passes the type check and is then seen as unsigned, giving 2 to the
        // power 64 less 1, which fails the range check. No new_source is passed, so the range is
        // checked before it.
        EXPECT_EQ(err_text(call({{"cell_number", -1}, {"edit_mode", mode}})),
                  "Invalid input: cell_number 18446744073709551615 out of range (notebook has 3 "
                  "cells)")
            << mode;
    }
    EXPECT_EQ(err_text(call({{"cell_number", 3}})),
              "Invalid input: cell_number 3 out of range (notebook has 3 cells)");
    // No edit_mode is given, and the message shows that replace is the default.
    EXPECT_EQ(err_text(call({{"cell_number", 0}})),
              "Invalid input: 'new_source' is required for replace mode");
    EXPECT_EQ(err_text(call({{"cell_number", 0}, {"edit_mode", "insert"}})),
              "Invalid input: 'new_source' is required for insert mode");
    // Refused calls must stop before the backup and before any write, so neither the bytes nor the
    // count may change.
    EXPECT_EQ(dir.read("nb.ipynb"), before);
    EXPECT_EQ(backups, 0);
}

TEST_F(NotebookEdit, Refusals) {
    // Several entries also lack a cell_number, yet the path or mode error is what comes back,
    // which fixes the order of the checks. The .git file is never created, so its refusal has to
    // come before the tool looks for the file.
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"notebook_path", 5}},
         "Invalid input: 'notebook_path' must be a file path as a string, not a number"},
        {{{"notebook_path", "NB.IPYNB"}}, "Invalid input: NotebookEdit only supports .ipynb files"},
        {{{"notebook_path", "nb.ipynb.bak"}},
         "Invalid input: NotebookEdit only supports .ipynb files"},
        {{{"cell_number", 0}, {"edit_mode", "delete"}, {"cell_type", "raw"}},
         "Invalid input: cell_type must be 'code' or 'markdown'"},
        {{{"cell_number", 0}, {"edit_mode", "append"}},
         "Invalid input: edit_mode must be 'replace', 'insert', or 'delete'"},
        // A choice of another type is refused, never read as the default (replace).
        {{{"cell_number", 0}, {"edit_mode", {"delete"}}, {"new_source", "os.system('x')"}},
         "Invalid input: edit_mode must be 'replace', 'insert', or 'delete'"},
        {{{"cell_number", 0}, {"edit_mode", 1}, {"new_source", "x"}},
         "Invalid input: edit_mode must be 'replace', 'insert', or 'delete'"},
        {{{"cell_number", 0}, {"cell_type", true}, {"new_source", "x"}},
         "Invalid input: cell_type must be 'code' or 'markdown'"},
        {{{"notebook_path", "missing.ipynb"}, {"cell_number", 0}},
         "Execution error: cannot access '" + p("missing.ipynb") +
             "': No such file or directory (os error 2)"},
        {{{"notebook_path", ".git/x.ipynb"}, {"cell_number", 0}},
         "Permission denied: Cannot edit '" + p(".git/x.ipynb") +
             "': path contains sensitive component '.git'"},
    };
    for (const auto& [args, text] : cases) EXPECT_EQ(err_text(call(args)), text) << args.dump();

    // Only the start of the message is compared, as the rest is the parser's own wording.
    dir.write("bad.ipynb", "{\"cells\": [");
    EXPECT_TRUE(err_text(call({{"notebook_path", "bad.ipynb"}, {"cell_number", 0}}))
                    .starts_with("Execution error: failed to parse notebook JSON: "));
    // The JSON library skips a leading byte order mark by itself, so the tool has to refuse one on
    // its own account.
    dir.write("bom.ipynb", "\xEF\xBB\xBF{\"cells\": []}");
    EXPECT_TRUE(err_text(call({{"notebook_path", "bom.ipynb"}, {"cell_number", 0}}))
                    .starts_with("Execution error: failed to parse notebook JSON: "));
    dir.write("nocells.ipynb", "{\"worksheets\": []}");
    EXPECT_EQ(err_text(call({{"notebook_path", "nocells.ipynb"}, {"cell_number", 0}})),
              "Execution error: notebook has no 'cells' array");
    // Here new_source is given so that the call gets as far as looking at the cell, which is the
    // number 7.
    dir.write("odd.ipynb", "{\"cells\": [7]}");
    EXPECT_EQ(
        err_text(call({{"notebook_path", "odd.ipynb"}, {"cell_number", 0}, {"new_source", "x"}})),
        "Execution error: cell 0 is not a JSON object");
}

TEST(NotebookEditSlots, DescribeTheTool) {
    NotebookEditTool tool;
    EXPECT_EQ(tool.name(), "NotebookEdit");
    EXPECT_EQ(tool.category(), ToolCategory::FileWrite);
    auto schema = tool.input_schema();
    // Only the path is required by the schema, although a call without cell_number is refused when
    // it runs.
    EXPECT_EQ(schema["required"], json{"notebook_path"});
    EXPECT_EQ(schema["properties"]["edit_mode"]["enum"], (json{"replace", "insert", "delete"}));
}

}  // namespace
}  // namespace zv::tools
