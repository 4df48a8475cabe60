// Edit: quote-tolerant matching, uniqueness, replace_all keeping the rest of the file as it was,
// the byte accounting of the result, refusals (guards through ".." and symlinks, size, encoding)
// and the backup taken before the file is replaced.
#include "tools/files/edit_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "../test_util.hpp"
#include "support/temp_dir.hpp"
#include "tools/files/backup_hook.hpp"
#include "tools/files/multi_edit.hpp"
#include "tools/files/notebook_edit.hpp"
#include "tools/files/write_file.hpp"
#include "tools/redacted_view.hpp"

namespace zv::tools {
namespace {

using test::err_text;
using test::ok_text;
using test::run;
namespace fs = std::filesystem;

class Edit : public ::testing::Test {
  protected:
    zv::test::TempDir dir;
    test::ScopedCwd cwd{dir.path()};
    EditTool tool;
    std::vector<fs::path> backed_up;

    void SetUp() override {
        set_backup_function([this](const fs::path& p) -> Status<ToolError> {
            backed_up.push_back(p);
            return ok();
        });
    }
    void TearDown() override { set_backup_function(nullptr); }

    std::string p(std::string_view rel) const { return (dir / rel).string(); }
    ToolResult edit(const char* file, std::string old_s, std::string new_s, bool all = false) {
        return run(tool, {{"file_path", file},
                          {"old_string", std::move(old_s)},
                          {"new_string", std::move(new_s)},
                          {"replace_all", all}});
    }
};

struct MatchCase {
    const char* name;
    std::string before, old_s, new_s;
    bool all;
    std::string after;
    int replacements, changed;
};

TEST_F(Edit, MatchingAndAccounting) {
    const std::vector<MatchCase> cases = {
        {"curly file, straight old", "say “hi” now", "\"hi\"", "'yo'", false, "say 'yo' now", 1, 8},
        {"curly file, replace_all", "“a” and “a”", "\"a\"", "b", true, "b and b", 2, 14},
        {"exact occurrence wins", "it’s\nx\nx\nx\nit's\n", "it's", "it is", false,
         "it’s\nx\nx\nx\nit is\n", 1, 2},
        {"three-byte quote replaced whole", "don’t stop", "don't", "do not", false, "do not stop",
         1, 4},
        {"high-reversed quote only matches itself", "a‛b a'b", "a‛b", "c", false, "c a'b", 1, 5},
        {"line ends compared as written", "one\r\ntwo\r\n", "one\r\ntwo", "1\r\n2", false,
         "1\r\n2\r\n", 1, 8},
        {"new_string absent deletes", "keep drop keep", "drop ", "", false, "keep keep", 1, 5},
        {"byte lengths", "café", "é", "e", false, "cafe", 1, 2},
        {"byte-order mark is kept", "\xEF\xBB\xBFhello\r\n", "hello", "bye", false,
         "\xEF\xBB\xBF"
         "bye\r\n",
         1, 5},
        {"replace_all keeps other curly quotes", "x “q” x ‘s’", "x", "y", true, "y “q” y ‘s’", 2,
         2},
        {"same length, other bytes", "beta", "beta", "BETA", false, "BETA", 1, 4},
    };
    for (const auto& c : cases) {
        dir.write("f.txt", c.before);
        nlohmann::json args = {
            {"file_path", "f.txt"}, {"old_string", c.old_s}, {"replace_all", c.all}};
        if (!c.new_s.empty()) args["new_string"] = c.new_s;
        auto out = ok_text(run(tool, args));
        EXPECT_EQ(out, "Successfully applied " + std::to_string(c.replacements) +
                           " replacement(s) in '" + p("f.txt") + "' (" + std::to_string(c.changed) +
                           " chars changed)")
            << c.name;
        EXPECT_EQ(dir.read("f.txt"), c.after) << c.name;
    }
}

// A line the new text adds ends as every line of the file does, by Edit, MultiEdit and a
// stream's chunks alike; a file of mixed endings keeps the model's where its old text is found
// as sent.
TEST_F(Edit, EveryLineWrittenEndsAsTheFilesLinesDo) {
    MultiEditTool multi;
    WriteFileTool writer;
    auto edit_with = [&](std::string from, std::string to) {
        return [this, from, to] {
            ok_text(run(tool, {{"file_path", "f.txt"}, {"old_string", from}, {"new_string", to}}));
        };
    };
    struct Row {
        std::string name, before;
        std::function<void()> write;
        std::string after;
    };
    const std::vector<Row> rows = {
        {"Edit inserts a line", "alpha\r\nbeta\r\n", edit_with("alpha", "alpha\nINSERTED"),
         "alpha\r\nINSERTED\r\nbeta\r\n"},
        {"Edit adds lines at the end", "alpha\r\nbeta\r\n", edit_with("beta\r\n", "beta\ngamma\n"),
         "alpha\r\nbeta\r\ngamma\r\n"},
        {"MultiEdit inserts lines", "alpha\r\nbeta\r\n",
         [&] {
             ok_text(run(multi, {{"file_path", "f.txt"},
                                 {"operations",
                                  nlohmann::json::array(
                                      {{{"old_string", "alpha"}, {"new_string", "alpha\nA2"}},
                                       {{"old_string", "beta"}, {"new_string", "beta\nB2"}}})}}));
         },
         "alpha\r\nA2\r\nbeta\r\nB2\r\n"},
        {"a stream's chunks", "alpha\r\nbeta\r\n",
         [&] {
             auto opened = ok_text(run(writer, {{"path", p("f.txt")}, {"content", "one\ntwo\n"}}));
             const auto at = opened.find("Stream '") + 8;
             const auto id = opened.substr(at, opened.find('\'', at) - at);
             ok_text(run(writer, {{"stream_id", id}, {"content", "three\n"}, {"close", true}}));
         },
         "one\r\ntwo\r\nthree\r\n"},
        {"a file of mixed endings", "alpha\r\nbeta\n", edit_with("alpha", "alpha\nINSERTED"),
         "alpha\nINSERTED\r\nbeta\n"},
        {"a file of LF endings", "alpha\nbeta\n", edit_with("alpha", "alpha\nINSERTED"),
         "alpha\nINSERTED\nbeta\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dir.write("f.txt", row.before);
        row.write();
        EXPECT_EQ(dir.read("f.txt"), row.after);
    }
}

TEST_F(Edit, AmbiguousOldStringIsReportedNotGuessed) {
    dir.write("f.txt", "x = 1\nx = 1\nx = 1\n");
    EXPECT_EQ(err_text(edit("f.txt", "x = 1", "x = 2")),
              "Invalid input: found 3 occurrences of old_string in '" + p("f.txt") +
                  "'; add surrounding context so that it matches exactly once, or set replace_all");
    EXPECT_EQ(dir.read("f.txt"), "x = 1\nx = 1\nx = 1\n");
    // Two curly variants and no exact one are ambiguous too.
    dir.write("g.txt", "“a” “a”");
    EXPECT_TRUE(err_text(edit("g.txt", "\"a\"", "b")).starts_with("Invalid input: found 2"));
    EXPECT_EQ(ok_text(edit("f.txt", "x = 1", "x = 2", true)),
              "Successfully applied 3 replacement(s) in '" + p("f.txt") + "' (3 chars changed)");
    EXPECT_EQ(dir.read("f.txt"), "x = 2\nx = 2\nx = 2\n");
}

TEST_F(Edit, Refusals) {
    dir.write("f.txt", "abc");
    EXPECT_EQ(err_text(run(tool, {{"old_string", "a"}})),
              "Invalid input: missing 'file_path' field");
    EXPECT_EQ(err_text(run(tool, {{"file_path", "f.txt"}, {"old_string", 1}})),
              "Invalid input: missing 'old_string' field");
    EXPECT_EQ(err_text(edit("f.txt", "", "x")), "Invalid input: 'old_string' must not be empty");
    EXPECT_EQ(err_text(edit("f.txt", "zzz", "x")),
              "Invalid input: old_string not found in '" + p("f.txt") +
                  "'. The exact text to replace must appear in the file. Check for whitespace "
                  "differences.");
    EXPECT_EQ(err_text(edit("f.txt", "zzz", "x", true)),
              "Execution error: zero replacements made (old_string not found)");
    EXPECT_EQ(err_text(edit("missing.txt", "a", "b")),
              "Execution error: cannot access '" + p("missing.txt") +
                  "': No such file or directory (os error 2)");
    // A string "true" is not replace_all: the single-replacement error comes back.
    dir.write("twice.txt", "aa");
    EXPECT_TRUE(err_text(run(tool, {{"file_path", "twice.txt"},
                                    {"old_string", "a"},
                                    {"new_string", "b"},
                                    {"replace_all", "true"}}))
                    .starts_with("Invalid input: found 2"));
    dir.write("latin1.txt", "caf\xe9 au lait");
    EXPECT_EQ(err_text(edit("latin1.txt", "au", "with")),
              "Execution error: failed to read '" + p("latin1.txt") +
                  "': stream did not contain valid UTF-8");
    EXPECT_EQ(dir.read("latin1.txt"), "caf\xe9 au lait");
    EXPECT_TRUE(backed_up.empty());
}

TEST_F(Edit, SizeLimit) {
    auto limit = dir.write("limit.txt", "");
    ASSERT_EQ(::truncate(limit.c_str(), 10485760), 0);
    auto over = dir.write("over.txt", "");
    ASSERT_EQ(::truncate(over.c_str(), 10485761), 0);
    // Zero bytes are valid UTF-8: the whole file is the one occurrence.
    EXPECT_TRUE(edit("limit.txt", std::string(10485760, '\0'), "z").ok());
    EXPECT_EQ(fs::file_size(limit), 1u);
    EXPECT_EQ(err_text(edit("over.txt", "a", "b")),
              "Execution error: file '" + p("over.txt") +
                  "' is too large (10485761 bytes, max 10485760)");
}

TEST_F(Edit, GuardsRunOnTheRealTarget) {
    dir.write("proj/.git/config", "[core]\n");
    dir.write("proj/.github/ci.yml", "on: push\n");
    dir.write("proj/.gitignore", "build\n");
    dir.write("home/.ssh/authorized_keys", "key\n");
    fs::create_directory_symlink(dir / "home/.ssh", dir / "proj/keys");
    EXPECT_EQ(err_text(edit("proj/.git/config", "core", "x")),
              "Permission denied: Cannot edit '" + p("proj/.git/config") +
                  "': path contains sensitive component '.git'");
    EXPECT_TRUE(edit("proj/.github/ci.yml", "push", "pull").ok());
    EXPECT_TRUE(edit("proj/.gitignore", "build", "out").ok());
    // Through a symlink, or climbing out with "..", the real file is what is checked.
    for (auto path : {"proj/keys/authorized_keys", "proj/../home/.ssh/authorized_keys"}) {
        EXPECT_EQ(err_text(edit(path, "key", "x")),
                  "Permission denied: Cannot edit '" + p("home/.ssh/authorized_keys") +
                      "': path contains sensitive component '.ssh'")
            << path;
    }
    EXPECT_EQ(err_text(run(tool, {{"file_path", "/tmp/../etc/hosts"}, {"old_string", "a"}})),
              "Permission denied: Cannot edit system path: '/etc/hosts'");
    EXPECT_EQ(dir.read("home/.ssh/authorized_keys"), "key\n");
}

TEST_F(Edit, BackupBeforeWriteAndAFailedBackupKeepsTheFile) {
    auto f = dir.write("f.txt", "same");
    ::chmod(f.c_str(), 0640);
    EXPECT_EQ(ok_text(edit("f.txt", "same", "same")),
              "Successfully applied 1 replacement(s) in '" + p("f.txt") + "' (0 chars changed)");
    ASSERT_EQ(backed_up.size(), 1u);
    EXPECT_EQ(backed_up[0], fs::path(p("f.txt")));

    set_backup_function([](const fs::path&) -> Status<ToolError> {
        return err(ToolError::execution("backup: failed to create backup dir: denied"));
    });
    EXPECT_EQ(err_text(edit("f.txt", "same", "changed")),
              "Execution error: backup: failed to create backup dir: denied (the file was left "
              "unchanged)");
    EXPECT_EQ(dir.read("f.txt"), "same");
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(EditSlots, DescribeTheTool) {
    EditTool tool;
    EXPECT_EQ(tool.name(), "Edit");
    EXPECT_EQ(tool.category(), ToolCategory::FileWrite);
    auto schema = tool.input_schema();
    EXPECT_EQ(schema["required"], (nlohmann::json{"file_path", "old_string", "new_string"}));
    EXPECT_EQ(schema["properties"]["replace_all"]["default"], false);
}

}  // namespace
}  // namespace zv::tools

namespace zv::tools {
namespace {

// A file holding the program's key is edited as the model sees it: a guess at the key's
// characters is "not found" alike right or wrong, an edit beside the key keeps it in the file,
// and an edit that would change or copy its placeholder is refused, by Edit and MultiEdit alike.
TEST_F(Edit, AFileHoldingTheKeyIsEditedAsTheModelSeesIt) {
    const std::string key = "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8";
    zv::test::ScopedEnv env("ZORVINTA_API_KEY", key);
    const std::string before = "ZKEY=" + key + "\nMODE=slow\n";
    dir.write(".env", before);
    MultiEditTool multi;
    auto multi_edit = [&](std::string old_s, std::string new_s) {
        return run(multi, {{"file_path", ".env"},
                           {"operations", {{{"old_string", old_s}, {"new_string", new_s}}}}});
    };
    for (const auto& [right, wrong] : std::vector<std::pair<std::string, std::string>>{
             {"ZKEY=sk-C", "ZKEY=sk-D"}, {"a1b2", "a1b3"}, {key, key + "x"}}) {
        EXPECT_EQ(err_text(edit(".env", right, "x")), err_text(edit(".env", wrong, "x")));
        EXPECT_EQ(err_text(multi_edit(right, "x")), err_text(multi_edit(wrong, "x")));
    }
    EXPECT_EQ(dir.read(".env"), before);
    for (const auto& [old_s, new_s] : std::vector<std::pair<std::string, std::string>>{
             {"ZKEY=[redacted: ZORVINTA_API_KEY]", "ZKEY=other"},
             {"API_KEY]\nMODE", "KEY]\nMODE"},  // cuts into it
             {"MODE=slow", "COPY=[redacted: ZORVINTA_API_KEY]"}}) {
        auto e = err_text(edit(".env", old_s, new_s));
        EXPECT_NE(e.find("secret of this program"), std::string::npos) << old_s << ": " << e;
        EXPECT_NE(err_text(multi_edit(old_s, new_s)).find("secret of this program"),
                  std::string::npos);
    }
    EXPECT_EQ(dir.read(".env"), before);
    EXPECT_TRUE(edit(".env", "MODE=slow", "MODE=fast").ok());
    EXPECT_TRUE(multi_edit("MODE=fast", "MODE=faster").ok());
    EXPECT_EQ(dir.read(".env"), "ZKEY=" + key + "\nMODE=faster\n");
}

// The refusal says what the text does to the key's placeholder: a line moved whole, its
// placeholder copied exactly, is a move; an edit of the placeholder is a change.
TEST_F(Edit, TheKeyLineRefusalSaysWhatHappened) {
    const std::string key = "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8";
    zv::test::ScopedEnv env("ZORVINTA_API_KEY", key);
    const std::string shown = "ZKEY=[redacted: ZORVINTA_API_KEY]";
    const std::string before = "A=1\nZKEY=" + key + "\nB=2\nC=3\n";
    dir.write(".env", before);
    struct Row {
        std::string old_s, new_s, says;
    } rows[] = {
        {"A=1\n" + shown + "\nB=2\nC=3", "A=1\nB=2\nC=3\n" + shown,
         "the new text moves the secret"},
        {shown + "\nB=2", "B=2\n" + shown, "the new text moves the secret"},
        {shown, "ZKEY=[redacted: OTHER]", "the new text changes or removes the secret"},
        {shown + "\n", "", "the new text changes or removes the secret"},
    };
    for (const auto& r : rows) {
        auto e = err_text(edit(".env", r.old_s, r.new_s));
        EXPECT_NE(e.find(r.says), std::string::npos) << r.old_s << " -> " << r.new_s << ": " << e;
    }
    EXPECT_EQ(dir.read(".env"), before);
}

}  // namespace
}  // namespace zv::tools

namespace zv::tools {
namespace {

// Every tool that writes a file holding the program's key puts the key back where its
// placeholder stood in what the model was shown, by position: a text written like the
// placeholder elsewhere (a comment) stays that text, and a write that would drop, copy or
// change the placeholder is refused with the file left as it was.
TEST_F(Edit, EveryWriterKeepsTheKeyWhereItsPlaceholderStood) {
    const std::string key = "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8";
    const std::string mark = "[redacted: ZORVINTA_API_KEY]";
    zv::test::ScopedEnv env("ZORVINTA_API_KEY", key);
    MultiEditTool multi;
    WriteFileTool writer;
    auto replaced = [](std::string s, std::string_view from, std::string_view to) {
        auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    for (const std::string& comment :
         {std::string(), "# the key shows as " + mark + " when read\n"}) {
        SCOPED_TRACE(comment.empty() ? "no placeholder text" : "a placeholder text in a comment");
        const std::string file = comment + "ZORVINTA_API_KEY=" + key + "\nDEBUG=0\n";
        const std::string shown = comment + "ZORVINTA_API_KEY=" + mark + "\nDEBUG=0\n";
        ASSERT_EQ(model_view(file), shown);
        const std::string debug1 = replaced(file, "DEBUG=0", "DEBUG=1");
        struct Write {
            const char* what;
            std::function<ToolResult()> call;
            std::string after;  // empty: refused, the file left as it was
        };
        const Write writes[] = {
            {"Edit beside the key", [&] { return edit(".env", "DEBUG=0", "DEBUG=1"); }, debug1},
            {"Edit of the key's line and the next",
             [&] { return edit(".env", "KEY=" + mark + "\nDEBUG=0", "KEY=" + mark + "\nDEBUG=1"); },
             debug1},
            {"MultiEdit beside the key",
             [&] {
                 return run(multi, {{"file_path", ".env"},
                                    {"operations",
                                     {{{"old_string", "DEBUG=0"}, {"new_string", "DEBUG=1"}}}}});
             },
             debug1},
            {"write_file of the shown text, one line changed",
             [&] {
                 return run(writer,
                            {{"path", ".env"}, {"content", replaced(shown, "DEBUG=0", "DEBUG=1")}});
             },
             debug1},
            {"write_file with a word put before the key's line",
             [&] {
                 return run(writer, {{"path", ".env"},
                                     {"content", replaced(shown, "ZORVINTA_API_KEY=" + mark,
                                                          "export ZORVINTA_API_KEY=" + mark)}});
             },
             replaced(file, "ZORVINTA_API_KEY=sk", "export ZORVINTA_API_KEY=sk")},
            {"write_file with a line added above the key",
             [&] {
                 return run(writer,
                            {{"path", ".env"}, {"content", "# settings\n" + shown + "X=1\n"}});
             },
             "# settings\n" + file + "X=1\n"},
            {"write_file without the key's line",
             [&] {
                 return run(writer, {{"path", ".env"}, {"content", comment + "DEBUG=1\n"}});
             },
             ""},
            {"write_file copying the placeholder",
             [&] {
                 return run(writer, {{"path", ".env"}, {"content", shown + "COPY=" + mark + "\n"}});
             },
             ""},
            {"write_file with the key's line moved below",
             [&] {
                 return run(writer,
                            {{"path", ".env"},
                             {"content", comment + "DEBUG=0\nZORVINTA_API_KEY=" + mark + "\n"}});
             },
             ""},
            {"Edit that changes the placeholder",
             [&] { return edit(".env", mark + "\nDEBUG", "[redacted: OTHER]\nDEBUG"); }, ""},
        };
        for (const auto& w : writes) {
            SCOPED_TRACE(w.what);
            dir.write(".env", file);
            auto r = w.call();
            if (w.after.empty()) {
                EXPECT_NE(err_text(r).find("secret of this program"), std::string::npos)
                    << err_text(r);
                EXPECT_EQ(dir.read(".env"), file);
            } else {
                EXPECT_TRUE(r.ok()) << err_text(r);
                EXPECT_EQ(dir.read(".env"), w.after);
            }
        }
    }
}

// A large file written back whole keeps the key in place, whether its changes are few and far
// apart or everywhere but the key's own line (found as the one line like it in both texts); a
// rewrite that also changes that line is refused, not guessed at.
TEST_F(Edit, ALargeFileWrittenBackWholeKeepsTheKey) {
    const std::string key = "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8";
    zv::test::ScopedEnv env("ZORVINTA_API_KEY", key);
    WriteFileTool writer;
    auto lines = [&](const std::string& key_line, int changed_every) {
        std::string t;
        for (int i = 0; i < 3000; ++i) {
            if (i == 1500) t += key_line + "\n";
            t += "value_" + std::to_string(i) + " = " +
                 std::to_string(changed_every && i % changed_every == 0 ? i + 1 : i) + "\n";
        }
        return t;
    };
    const std::string mark = "[redacted: ZORVINTA_API_KEY]";
    const std::string file = lines("API_KEY = \"" + key + "\"", 0);
    for (int every : {1000, 1}) {
        SCOPED_TRACE(every);
        dir.write("big.py", file);
        auto r = run(writer,
                     {{"path", "big.py"}, {"content", lines("API_KEY = \"" + mark + "\"", every)}});
        ASSERT_TRUE(r.ok()) << err_text(r);
        EXPECT_TRUE(dir.read("big.py") == lines("API_KEY = \"" + key + "\"", every));
    }
    dir.write("big.py", file);
    auto refused =
        run(writer, {{"path", "big.py"}, {"content", lines("KEY = \"" + mark + "\"", 1)}});
    EXPECT_NE(err_text(refused).find("secret of this program"), std::string::npos);
    EXPECT_TRUE(dir.read("big.py") == file);
}

// A notebook cell holding the key: its new source keeps the key where the placeholder stands,
// and the cell is not deleted out from under it.
TEST_F(Edit, ANotebookCellKeepsTheKey) {
    const std::string key = "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8";
    zv::test::ScopedEnv env("ZORVINTA_API_KEY", key);
    NotebookEditTool nb;
    const nlohmann::json doc = {{"nbformat", 4},
                                {"nbformat_minor", 4},
                                {"metadata", nlohmann::json::object()},
                                {"cells",
                                 {{{"cell_type", "code"},
                                   {"metadata", nlohmann::json::object()},
                                   {"outputs", nlohmann::json::array()},
                                   {"execution_count", nullptr},
                                   {"source", {"KEY = '" + key + "'\n", "print(1)\n"}}}}}};
    dir.write("n.ipynb", doc.dump(2));
    auto r = run(nb, {{"notebook_path", "n.ipynb"},
                      {"cell_number", 0},
                      {"new_source", "KEY = '[redacted: ZORVINTA_API_KEY]'\nprint(2)\n"}});
    ASSERT_TRUE(r.ok()) << err_text(r);
    auto after = nlohmann::json::parse(dir.read("n.ipynb"));
    EXPECT_EQ(after["cells"][0]["source"], (nlohmann::json{"KEY = '" + key + "'\n", "print(2)"}));
    auto refused = run(nb, {{"notebook_path", "n.ipynb"},
                            {"cell_number", 0},
                            {"new_source", "KEY = 'x'\nprint(2)\n"}});
    EXPECT_NE(err_text(refused).find("secret of this program"), std::string::npos);
    auto gone =
        run(nb, {{"notebook_path", "n.ipynb"}, {"cell_number", 0}, {"edit_mode", "delete"}});
    EXPECT_NE(err_text(gone).find("secret of this program"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(dir.read("n.ipynb")), after);
}

}  // namespace
}  // namespace zv::tools
