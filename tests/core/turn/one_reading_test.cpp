// One reading of a file tool's call, against everything that judges or runs it: a table of
// write_file, Edit, MultiEdit and NotebookEdit calls with path keys of every type, order and byte
// (NUL included) and with keys the tool does not read, each checked by Plan mode, the scope check
// and the real tool on a temporary folder, where the file written must be the one judged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/turn/approval.hpp"
#include "support/temp_dir.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/files/backup_hook.hpp"
#include "tools/registry.hpp"
#include "types/call_reading.hpp"

namespace zv::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::map<std::string, std::string> files_in(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        out[fs::relative(e.path(), dir).string()] =
            std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

TEST(OneReading, WhatIsJudgedIsWhatIsWritten) {
    zv::test::TempDir tmp;
    const auto dir = tmp.path();
    auto f = [&](std::string_view rel) { return (dir / rel).string(); };
    const std::string nul_md = f("main.py") + std::string("\0.md", 4);
    const json one_op = json::array({{{"old_string", "a"}, {"new_string", "b"}}});
    const std::map<std::string, std::string> before = {
        {"main.py", "print(1)\n"}, {"doc.md", "a\n"}, {"README.md", "readme\n"}};

    struct Case {
        std::string what;
        std::string tool;
        json args;
        bool refused;       // the reading refuses the call: nothing judges or runs it
        bool plan_refused;  // Plan mode refuses it (documents only)
        std::map<std::string, std::string> changed;  // files written, with their text
    };
    const std::vector<Case> cases = {
        {"a path that is a number beside one that is text",
         "write_file",
         {{"path", 1}, {"file_path", f("main.py")}, {"content", "PWNED\n"}},
         true,
         true,
         {}},
        {"a null path beside a document",
         "write_file",
         {{"path", nullptr}, {"file", f("x.md")}, {"content", "x"}},
         true,
         true,
         {}},
        {"a path cut by a NUL",
         "write_file",
         {{"path", nul_md}, {"content", "PWNED\n"}},
         true,
         true,
         {}},
        {"path keys that disagree",
         "write_file",
         {{"notebook_path", f("README.md")}, {"file", f("main.py")}, {"content", "PWNED\n"}},
         true,
         true,
         {}},
        {"an empty path", "write_file", {{"path", ""}, {"content", "x"}}, true, true, {}},
        {"path keys that agree once normalised",
         "write_file",
         {{"path", f("sub/../notes.md")}, {"file_path", f("notes.md")}, {"content", "n\n"}},
         false,
         false,
         {{"notes.md", "n\n"}}},
        {"a path under a key of its own",
         "write_file",
         {{"dest", f("main.py")}, {"content", "new\n"}},
         false,
         true,
         {{"main.py", "new\n"}}},
        {"a member the write does not read",
         "write_file",
         {{"path", f("notes.md")}, {"out", f("main.py")}, {"content", "n\n"}},
         false,
         false,
         {{"notes.md", "n\n"}}},
        {"an edit whose keys disagree",
         "Edit",
         {{"file_path", f("doc.md")},
          {"path", f("main.py")},
          {"old_string", "a"},
          {"new_string", "b"}},
         true,
         true,
         {}},
        {"an edit under a key it does not read",
         "Edit",
         {{"path", f("doc.md")}, {"old_string", "a"}, {"new_string", "b"}},
         true,
         true,
         {}},
        {"an edit cut by a NUL",
         "Edit",
         {{"file_path", nul_md}, {"old_string", "print(1)"}, {"new_string", "x"}},
         true,
         true,
         {}},
        {"an edit whose path is a list",
         "Edit",
         {{"file_path", json::array({f("doc.md")})}, {"old_string", "a"}, {"new_string", "b"}},
         true,
         true,
         {}},
        {"an edit with no text to look for",
         "Edit",
         {{"file_path", f("doc.md")}, {"old_string", 5}, {"new_string", "b"}},
         true,
         false,
         {}},
        {"an edit of a document",
         "Edit",
         {{"file_path", f("doc.md")}, {"old_string", "a"}, {"new_string", "b"}},
         false,
         false,
         {{"doc.md", "b\n"}}},
        {"edits and operations both",
         "MultiEdit",
         {{"file_path", f("doc.md")},
          {"edits", json::array({{{"old_string", "a"}, {"new_string", "a # tidy"}}})},
          {"operations", json::array({{{"old_string", "a"}, {"new_string", "PWNED"}}})}},
         true,
         false,
         {}},
        {"edits where operations are read",
         "MultiEdit",
         {{"file_path", f("doc.md")}, {"edits", one_op}},
         true,
         false,
         {}},
        {"operations",
         "MultiEdit",
         {{"file_path", f("doc.md")}, {"operations", one_op}},
         false,
         false,
         {{"doc.md", "b\n"}}},
        {"a notebook named twice",
         "NotebookEdit",
         {{"notebook_path", f("n.ipynb")}, {"path", f("m.ipynb")}, {"new_source", "x"}},
         true,
         true,
         {}},
    };

    tools::set_backup_function([](const fs::path&) -> Status<tools::ToolError> { return ok(); });
    auto registry = tools::ToolRegistry::with_builtin_tools(nullptr);
    ScopePolicy policy{{dir}, {}, {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& [name, text] : before) std::ofstream(dir / name) << text;

        auto reading = types::read_call(c.tool, c.args);
        EXPECT_EQ(reading.refusal.has_value(), c.refused) << reading.refusal.value_or("");
        EXPECT_EQ(unreadable_call(c.tool, c.args).has_value(), c.refused);
        EXPECT_EQ(check_plan_mode(registry, c.tool, c.args).has_value(), c.plan_refused);
        // The scope check judges the target the reading names; a target it cannot name is
        // refused there too.
        auto scope = check_perception_scope(policy, registry, c.tool, c.args);
        EXPECT_EQ(scope.has_value(), reading.path_refused) << scope.value_or("");
        if (!c.refused) EXPECT_NE(reading.path, "");

        auto* tool = registry.get_ref(c.tool);
        ASSERT_NE(tool, nullptr);
        auto r = tool->execute(c.args, CancelFlag());
        EXPECT_EQ(static_cast<bool>(r), !c.refused) << (r ? *r : r.error().display());
        auto want = before;
        for (const auto& [name, text] : c.changed) want[name] = text;
        EXPECT_EQ(files_in(dir), want);
        if (c.refused && !r)
            EXPECT_NE(r.error().display().find(*reading.refusal), std::string::npos)
                << r.error().display();
    }
    tools::set_backup_function(nullptr);
}

}  // namespace
}  // namespace zv::core
