// Writes made where they were judged: a folder on the way swapped for a link after the tool
// checked its file cannot send the write elsewhere, for every tool that replaces a file; and
// write_file keeps the line endings of the file it replaces.
#include "tools/files/judged_write.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "../test_util.hpp"
#include "support/temp_dir.hpp"
#include "tools/files/backup_hook.hpp"
#include "tools/files/edit_file.hpp"
#include "tools/files/multi_edit.hpp"
#include "tools/files/notebook_edit.hpp"
#include "tools/files/write_file.hpp"
#include "tools/paths.hpp"

namespace zv::tools {
namespace {

using nlohmann::json;
using test::err_text;
using test::ok_text;
using test::run;
namespace fs = std::filesystem;

const std::string kNotebook =
    R"({"cells":[{"cell_type":"code","execution_count":null,"metadata":{},"outputs":[],)"
    R"("source":["old"]}],"metadata":{},"nbformat":4,"nbformat_minor":4})";

struct SwapCase {
    const char* tool;
    const char* file;
    std::function<ToolResult(const std::string& path)> call;
};

class SwappedFolder : public ::testing::TestWithParam<SwapCase> {
  protected:
    zv::test::TempDir dir;
    fs::path root = fs::canonical(dir.path());
    void TearDown() override { set_backup_function(nullptr); }
};

// The tool reads and checks proj/sub/<file>; the backup taken just before the write swaps
// proj/sub for a link to a folder outside, holding a file of the same name.
TEST_P(SwappedFolder, WritesNothingThroughTheLink) {
    const auto& c = GetParam();
    const std::string original = std::string(c.file).ends_with(".ipynb") ? kNotebook : "old\n";
    dir.write(std::string("proj/sub/") + c.file, original);
    dir.write(std::string("outside/") + c.file, original);
    const fs::path judged = root / "proj/sub" / c.file;
    set_backup_function([&](const fs::path&) -> Status<ToolError> {
        fs::rename(root / "proj/sub", root / "proj/sub.moved");
        fs::create_directory_symlink(root / "outside", root / "proj/sub");
        return ok();
    });
    JudgedFilesScope scope({judged});
    auto text = err_text(c.call(judged.string()));
    EXPECT_NE(text.find("proj/sub' is now a link or no folder, so nothing was written"),
              std::string::npos)
        << text;
    EXPECT_EQ(dir.read(std::string("outside/") + c.file), original);
    EXPECT_EQ(dir.read(std::string("proj/sub.moved/") + c.file), original);
    for (const auto& e : fs::directory_iterator(root / "outside"))
        EXPECT_EQ(e.path().filename(), c.file) << "a temporary file was left outside";
}

INSTANTIATE_TEST_SUITE_P(
    EveryWriter, SwappedFolder,
    ::testing::Values(
        SwapCase{"write_file", "a.txt",
                 [](const std::string& p) {
                     return run(WriteFileTool(), {{"path", p}, {"content", "new\n"}});
                 }},
        SwapCase{"Edit", "a.txt",
                 [](const std::string& p) {
                     return run(EditTool(),
                                {{"file_path", p}, {"old_string", "old"}, {"new_string", "new"}});
                 }},
        SwapCase{"MultiEdit", "a.txt",
                 [](const std::string& p) {
                     return run(MultiEditTool(),
                                {{"file_path", p},
                                 {"operations", {{{"old_string", "old"}, {"new_string", "new"}}}}});
                 }},
        SwapCase{"NotebookEdit", "n.ipynb",
                 [](const std::string& p) {
                     return run(NotebookEditTool(),
                                {{"notebook_path", p}, {"cell_number", 0}, {"new_source", "new"}});
                 }},
        // undo_file's restore writes through the same replacement.
        SwapCase{"undo_file", "a.txt",
                 [](const std::string& p) -> ToolResult {
                     (void)backup_file(p);
                     auto w = replace_file_atomically(p, "new\n");
                     if (!w) return err(ToolError::execution(w.error()));
                     return std::string("written");
                 }}),
    [](const auto& info) { return std::string(info.param.tool); });

TEST(JudgedWrite, HonestWritesKeepModeAndMakeFolders) {
    zv::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    auto f = dir.write("a/secret.txt", "x");
    fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(replace_file_atomically(f, "y"));
    EXPECT_EQ(fs::status(f).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(dir.read("a/secret.txt"), "y");
    // A link in the file's own place is refused, not written through.
    auto target = dir.write("t.txt", "t");
    fs::create_symlink(target, root / "a/link.txt");
    EXPECT_FALSE(replace_file_atomically(root / "a/link.txt", "z"));
    EXPECT_EQ(dir.read("t.txt"), "t");
    auto made = open_judged_folder(root / "b/c/d/file", true);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(fs::is_directory(root / "b/c/d"));
}

// write_file over a file whose lines end in CR LF keeps them, in one-shot writes and streams;
// a file with line feeds, or mixed endings, is written as sent.
TEST(WriteFileEndings, KeepsTheFilesLineEndings) {
    zv::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    struct Row {
        const char* before;
        const char* content;
        const char* after;
        bool said;
    } rows[] = {
        {"a\r\nb\r\n", "x\ny\n", "x\r\ny\r\n", true},
        {"a\r\nb\r\n", "x\r\ny\n", "x\r\ny\r\n", true},
        {"a\r\nb\r\n", "x\r\ny\r\n", "x\r\ny\r\n", false},
        {"a\nb\n", "x\ny\n", "x\ny\n", false},
        {"a\r\nb\n", "x\ny\n", "x\ny\n", false},
        {"", "x\ny\n", "x\ny\n", false},
    };
    WriteFileTool tool;
    for (const auto& r : rows) {
        auto f = dir.write("f.txt", r.before);
        auto text = ok_text(run(tool, {{"path", f.string()}, {"content", r.content}}));
        EXPECT_EQ(dir.read("f.txt"), r.after) << r.before;
        EXPECT_EQ(text.find("Kept the file's CRLF line endings") != std::string::npos, r.said)
            << text;
    }
    // A stream's chunks follow the file's endings, a CR at a chunk's end included.
    auto f = dir.write("s.txt", "a\r\n");
    auto opened = ok_text(run(tool, {{"path", f.string()}, {"content", "one\n"}}));
    auto at = opened.find("Stream '");
    ASSERT_NE(at, std::string::npos);
    auto id = opened.substr(at + 8, 36);
    ok_text(run(tool, {{"stream_id", id}, {"content", "two\r"}}));
    ok_text(run(tool, {{"stream_id", id}, {"content", "\nthree\n"}, {"close", true}}));
    EXPECT_EQ(dir.read("s.txt"), "one\r\ntwo\r\nthree\r\n");
}

}  // namespace
}  // namespace zv::tools
