// One card, one act: the gate and the card of a call with the real tools and real files. Two
// calls that act differently never draw one card: a value's trailing blank is drawn, arguments
// that are no argument list never reach a server, a key the chosen operation does not read is
// refused before the card, a choice outside its list too, and a write into a CRLF file shows the
// bytes it writes.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "app_state/approval_text.hpp"
#include "core/background.hpp"
#include "core/turn/approval.hpp"
#include "core/turn/gate.hpp"
#include "mcp/tool_proxy.hpp"
#include "support/temp_dir.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/files/file_backup.hpp"
#include "tools/files/undo_file.hpp"
#include "tools/operation_keys.hpp"
#include "tools/plan_task.hpp"
#include "tools/registry.hpp"

namespace zv::core {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct Rig {
    tools::ToolRegistry reg = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
    EngineBackground background{reg, nullptr};  // run_background, as the engine registers it
    GateRoad road;
    Rig() {
        reg.register_tool(std::make_shared<mcp::McpToolProxy>("docs", "search_docs", "searches",
                                                              json::object(), nullptr));
        road.registry = &reg;
        road.mode = types::InteractionMode::Ask;
    }
    // The gate's answer to the call: its refusal, or none when it would be carded or run.
    std::optional<std::string> refusal(const std::string& tool, const json& args) {
        return judge_call(road, resolve_call(road, tool, args)).refusal;
    }
};

// The card's rows of one call, drawn as the approval draws them.
std::vector<std::string> card(const std::string& tool, const json& input,
                              std::optional<types::ev::FileBefore> before = std::nullopt) {
    app_state::block::Tool waiting;
    waiting.id = "c1";
    waiting.name = tool;
    waiting.input = types::JsonValue(input);
    waiting.file_before = std::move(before);
    return app_state::approval_lines(std::vector<app_state::LiveBlock>{waiting});
}

// Pairs that differ only by a blank at a value's end (a file's name, a server's argument, a
// command's other key) draw apart, and the blank is drawn as its escape.
TEST(OneCardOneAct, ATrailingBlankOfAnyArgumentIsDrawn) {
    struct Pair {
        const char* tool;
        json a, b;
    } pairs[] = {
        {"write_file",
         {{"path", "run.sh"}, {"content", "x\n"}},
         {{"path", "run.sh "}, {"content", "x\n"}}},
        {"search_docs", {{"x", "main"}}, {{"x", "main "}}},
        {"exec_shell",
         {{"command", "ls"}, {"description", "list"}},
         {{"command", "ls"}, {"description", "list "}}},
        {"search_docs", {{"q", "a\nb"}}, {{"q", "a \nb"}}},
        {"search_docs", {{"k", "v"}}, {{"k ", "v"}}},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.b.dump());
        const auto a = card(p.tool, p.a), b = card(p.tool, p.b);
        EXPECT_NE(a, b);
        std::string drawn;
        for (const auto& row : b) drawn += row + "\n";
        EXPECT_NE(drawn.find("\\u{0020}"), std::string::npos) << drawn;
    }
}

// The protocol hands a tool an object of named arguments: a list, a text, a number or a boolean
// is refused before any card, and an object (or no arguments) goes on.
TEST(OneCardOneAct, McpArgumentsThatAreNotAnObjectAreRefused) {
    Rig rig;
    for (const json& args : {json::array({"x", "y"}), json("x"), json(5), json(true)}) {
        SCOPED_TRACE(args.dump());
        auto r = rig.refusal("search_docs", args);
        ASSERT_TRUE(r);
        EXPECT_NE(r->find("must be a JSON object"), std::string::npos) << *r;
    }
    EXPECT_FALSE(rig.refusal("search_docs", {{"input", json::array({"x", "y"})}}));
    EXPECT_FALSE(rig.refusal("search_docs", json()));
    // Drawn, it is never an argument named "input".
    const auto rows = card("search_docs", json::array({"x", "y"}));
    EXPECT_NE(rows, card("search_docs", {{"input", json::array({"x", "y"})}}));
}

// A value of the kind the schema gives for `key` of `tool`.
json sample_value(const tools::ToolRegistry& reg, std::string_view tool, const std::string& key) {
    const auto schema = reg.get_ref(std::string(tool))->input_schema();
    const auto& p = schema["properties"][key];
    const auto type = p.value("type", std::string("string"));
    if (p.contains("enum")) return p["enum"][0];
    if (type == "integer") return 1;
    if (type == "array") return json::array({"a", "b"});
    if (type == "boolean") return true;
    return key == "notebook_path" ? "/tmp/zv-ocoa.ipynb" : "/tmp/zv-ocoa-value";
}

// Every row of the table: each key of the tool's schema that the operation does not read is
// refused before the card, naming it and the operation; the keys it reads are not refused for it.
TEST(OneCardOneAct, AKeyTheOperationDoesNotReadIsRefused) {
    Rig rig;
    std::set<std::string> tools_seen;
    for (const auto& row : tools::operation_reads_table()) {
        tools_seen.insert(std::string(row.tool));
        const auto schema = rig.reg.get_ref(std::string(row.tool))->input_schema();
        json base = json::object();
        base[std::string(row.key)] = std::string(row.value);
        for (auto k : row.reads)
            if (k != row.key)
                base[std::string(k)] = sample_value(rig.reg, row.tool, std::string(k));
        {
            SCOPED_TRACE(base.dump());
            auto r = rig.refusal(std::string(row.tool), base);
            EXPECT_TRUE(!r || r->find("is not read by") == std::string::npos) << *r;
        }
        for (const auto& [key, _] : schema["properties"].items()) {
            if (std::find(row.reads.begin(), row.reads.end(), key) != row.reads.end()) continue;
            json args = base;
            args[key] = sample_value(rig.reg, row.tool, key);
            SCOPED_TRACE(args.dump());
            auto r = rig.refusal(std::string(row.tool), args);
            ASSERT_TRUE(r);
            EXPECT_NE(
                r->find(fmt::format("\"{}\" is not read by {} \"{}\"", key, row.key, row.value)),
                std::string::npos)
                << *r;
        }
    }
    EXPECT_EQ(tools_seen, (std::set<std::string>{"NotebookEdit", "run_background", "checkpoint",
                                                 "undo_file", "ask_user"}));
    // The cases as they were met: a delete carrying a source, a command's start dressed as an
    // agent's, and a source with no mode named (replace, which reads it).
    auto r = rig.refusal("NotebookEdit", {{"notebook_path", "/tmp/n.ipynb"},
                                          {"cell_number", 0},
                                          {"edit_mode", "delete"},
                                          {"new_source", "print(\"improved\")"}});
    ASSERT_TRUE(r);
    EXPECT_NE(r->find("\"new_source\" is not read by edit_mode \"delete\""), std::string::npos);
    r = rig.refusal("run_background", {{"operation", "start"},
                                       {"agent_name", "reviewer"},
                                       {"input", "review"},
                                       {"kind", "agent"},
                                       {"command", "touch /tmp/zv-ocoa"}});
    ASSERT_TRUE(r);
    EXPECT_NE(r->find("is not read by operation \"start\""), std::string::npos) << *r;
    EXPECT_FALSE(
        rig.refusal("NotebookEdit",
                    {{"notebook_path", "/tmp/n.ipynb"}, {"cell_number", 0}, {"new_source", "x"}}));
    r = rig.refusal("NotebookEdit", {{"notebook_path", "/tmp/n.ipynb"},
                                     {"cell_number", 0},
                                     {"new_source", "x"},
                                     {"edit_mode", nullptr},
                                     {"cell_type", "code"}});
    EXPECT_FALSE(r) << *r;
}

// A choice outside its list is refused by the gate, before any card, not by the tool after one.
TEST(OneCardOneAct, AChoiceOutsideItsListIsRefusedBeforeTheCard) {
    Rig rig;
    struct Case {
        const char* tool;
        json args;
        const char* names;
    } cases[] = {
        {"NotebookEdit",
         {{"notebook_path", "/tmp/n.ipynb"}, {"cell_number", 0}, {"edit_mode", "erase"}},
         "\"edit_mode\" must be one of"},
        {"ask_user",
         {{"question", "Which?"}, {"question_type", "poll"}},
         "\"question_type\" must be one of"},
        {"update_task", {{"id", 1}, {"status", "done"}}, "\"status\" must be one of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        auto e = resolve_call(rig.road, c.tool, c.args);
        ASSERT_TRUE(e.refusal);
        EXPECT_NE(e.refusal->find(c.names), std::string::npos) << *e.refusal;
    }
}

// LF content over a CRLF file: the card says the endings are kept and diffs the bytes written.
TEST(OneCardOneAct, AWriteOverACrlfFileShowsTheBytesItWrites) {
    zv::test::TempDir dir;
    const auto file = dir / "dos.txt";
    { std::ofstream(file, std::ios::binary) << "one\r\ntwo\r\n"; }
    types::ToolCall call;
    call.id = "c1";
    call.function.name = "write_file";
    const json args = {{"path", file.string()}, {"content", "one\ntwo\nthree\n"}};
    auto before = file_before(call, args);
    ASSERT_TRUE(before && before->text);
    EXPECT_TRUE(before->crlf);
    const auto rows = card("write_file", args, before);
    std::string drawn;
    for (const auto& row : rows) drawn += row + "\n";
    EXPECT_NE(drawn.find("written with CRLF line endings"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("  + three^M"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("  - one^M"), std::string::npos) << drawn;
    // A file that ends its lines with LF is written as sent, and shown so.
    { std::ofstream(file, std::ios::binary) << "one\ntwo\n"; }
    before = file_before(call, args);
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->crlf);
    drawn.clear();
    for (const auto& row : card("write_file", args, before)) drawn += row + "\n";
    EXPECT_EQ(drawn.find("CRLF"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("  + three\n"), std::string::npos) << drawn;
}

// A restore's card shows the text it puts back against the file as it is; a snapshot rewritten
// on disk since it was saved (same size, other bytes) is refused before the card and, rewritten
// while the card waits, at the write.
TEST(OneCardOneAct, AnUndoRestoreShowsWhatItWritesAndRefusesABackupChangedOnDisk) {
    zv::test::TempDir dir;
    tools::backups::set_backup_root(dir.path());
    const auto file = dir / "a.txt";
    auto put = [](const fs::path& p, std::string_view text) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    };
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    put(file, "saved line\n");
    ASSERT_TRUE(tools::backups::backup_file(file).ok());
    put(file, "current line\n");
    Rig rig;
    types::ToolCall call;
    call.id = "c1";
    call.function.name = "undo_file";
    const json args = {{"operation", "restore"}, {"path", file.string()}, {"version", 0}};
    EXPECT_FALSE(rig.refusal("undo_file", args));
    auto before = file_before(call, args);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->restores, "saved line\n");
    std::string drawn;
    for (const auto& row : card("undo_file", args, before)) drawn += row + "\n";
    EXPECT_NE(drawn.find("  - current line\n"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("  + saved line\n"), std::string::npos) << drawn;

    // The snapshot replaced by other bytes of the same size.
    const auto meta =
        tools::backups::parse_meta(read(*tools::backups::backup_dir_for(file) / "meta.json"));
    ASSERT_TRUE(meta.ok());
    const auto snapshot =
        *tools::backups::backup_dir_for(file) / meta.value().versions.at(0).snapshot_name();
    put(snapshot, "PLANTED-X-\n");
    ASSERT_EQ(read(snapshot).size(), std::string("saved line\n").size());
    auto r = rig.refusal("undo_file", args);
    ASSERT_TRUE(r);
    EXPECT_NE(r->find("is not the text that was saved"), std::string::npos) << *r;
    before = file_before(call, args);
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->restores);
    // Rewritten after the card was drawn: the restore itself refuses, and the file stays.
    tools::UndoFileTool undo;
    CancelFlag cancel;
    auto result = undo.run(args, cancel);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().display().find("is not the text that was saved"), std::string::npos)
        << result.error().display();
    EXPECT_EQ(read(file), "current line\n");
}

}  // namespace
}  // namespace zv::core
