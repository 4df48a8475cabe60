// A write approved on a card that showed the file as it was: when the file changed while the card
// waited (the user's own edit), the approved change is refused with the reason and the user's text
// stays; an unchanged file is written as approved.
#include <gtest/gtest.h>

#include <fstream>

#include "../engine_fixture.hpp"

namespace zv::core::test {
namespace {

namespace ev = types::ev;

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the turn to its end: at the card, `meanwhile` acts, then the call is approved. The
// call's result.
ev::ToolExecutionResult approve_after(
    EngineHarness& h, const std::function<void(const ev::ToolAwaitingApproval&)>& meanwhile) {
    ev::ToolExecutionResult result;
    for (;;) {
        auto e = h.next();
        if (auto* a = std::get_if<ev::ToolAwaitingApproval>(&e)) {
            meanwhile(*a);
            h.send(types::op::ApproveToolCalls{});
        }
        if (auto* r = std::get_if<ev::ToolExecutionResult>(&e)) result = *r;
        if (std::holds_alternative<ev::TurnCompleted>(e) || std::holds_alternative<ev::Error>(e))
            break;
    }
    h.stop();
    return result;
}

TEST(FileChangedAtEnter, AWriteIsRefusedWhenItsFileIsNoLongerWhatTheCardShowed) {
    std::string lines;
    for (int i = 1; i <= 40; ++i) lines += "line " + std::to_string(i) + "\n";
    std::string model_text = lines;
    model_text.replace(model_text.find("line 20\n"), 8, "line twenty\n");
    struct Row {
        std::string what;
        std::function<void(const std::filesystem::path&)> meanwhile;
        bool written;
        std::string initial = {};  // the file at the start when not the 40 lines
    };
    // A file too large to show is told by what it is: one changed meanwhile is refused too.
    const std::string large(std::size_t(2) << 20, 'x');
    const std::vector<Row> rows = {
        {"unchanged", [](const std::filesystem::path&) {}, true},
        {"the user changed line 3",
         [&](const std::filesystem::path& p) {
             auto t = lines;
             t.replace(t.find("line 3\n"), 7, "line 3 (mine)\n");
             std::ofstream(p, std::ios::binary) << t;
         },
         false},
        {"the file was removed", [](const std::filesystem::path& p) { std::filesystem::remove(p); },
         false},
        {"a file too large to show, unchanged", [](const std::filesystem::path&) {}, true, large},
        // A new file: the folder it goes into is another one now (moved away, one made in its
        // place, as a mount would put one there).
        {"a new file whose folder was replaced",
         [](const std::filesystem::path& p) {
             auto folder = p.parent_path();
             std::filesystem::rename(folder, folder.string() + "-moved");
             std::filesystem::create_directories(folder);
         },
         false, "NEW"},
        {"a file too large to show, changed",
         [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << "mine\n"; }, false,
         large},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EngineHarness h;
        // "NEW": the file is not there at the start, and its folder is a folder of its own.
        const bool fresh = row.initial == "NEW";
        const auto file = fresh ? h.tmp.path() / "sub" / "notes.txt" : h.tmp.path() / "notes.txt";
        std::filesystem::create_directories(file.parent_path());
        if (!fresh)
            std::ofstream(file, std::ios::binary) << (row.initial.empty() ? lines : row.initial);
        h.start();
        nlohmann::json args = {{"path", file.string()}, {"content", model_text}};
        h.provider->push({{call_delta("w1", "write_file", args.dump()), llm::Done{}}});
        h.provider->push({{llm::TextDelta{"done"}, llm::Done{}}});
        h.send(types::op::SubmitPrompt{"edit", types::InteractionMode::Act});
        std::string before_disk;
        bool asked = false;
        const auto result = approve_after(h, [&](const ev::ToolAwaitingApproval& a) {
            asked = true;
            ASSERT_EQ(a.files.size(), 1u);
            if (row.initial.empty()) {
                EXPECT_EQ(a.files[0].text, lines);
            }
            row.meanwhile(file);
            before_disk = std::filesystem::exists(file) ? read_all(file) : "";
        });
        EXPECT_TRUE(asked);
        if (row.written) {
            EXPECT_EQ(result.outcome, types::ToolOutcome::Succeeded) << result.result;
            EXPECT_EQ(read_all(file), model_text);
        } else {
            EXPECT_EQ(result.outcome, types::ToolOutcome::Failed);
            EXPECT_NE(result.result.find("after its change was shown for approval, so the "
                                         "approved change is not the one it would make"),
                      std::string::npos)
                << result.result;
            EXPECT_EQ(std::filesystem::exists(file) ? read_all(file) : "", before_disk);
        }
    }
}

// A tool that replaces what it finds by position (a notebook's cell by its number) is held to the
// file as the card saw it too: a cell the user inserted meanwhile is not the one replaced.
TEST(FileChangedAtEnter, ANotebookCellIsNotReplacedWhenTheNotebookChangedMeanwhile) {
    auto notebook = [](const std::vector<std::string>& sources) {
        nlohmann::json cells = nlohmann::json::array();
        for (const auto& src : sources)
            cells.push_back({{"cell_type", "code"},
                             {"metadata", nlohmann::json::object()},
                             {"source", src},
                             {"outputs", nlohmann::json::array()},
                             {"execution_count", nullptr}});
        return nlohmann::json{{"cells", cells},
                              {"metadata", nlohmann::json::object()},
                              {"nbformat", 4},
                              {"nbformat_minor", 5}}
            .dump(1);
    };
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "a cell inserted meanwhile" : "unchanged");
        EngineHarness h;
        const auto file = h.tmp.path() / "nb.ipynb";
        std::ofstream(file, std::ios::binary) << notebook({"a = 1", "b = 2"});
        h.start();
        nlohmann::json args = {
            {"notebook_path", file.string()}, {"cell_number", 0}, {"new_source", "a = 10"}};
        h.provider->push({{call_delta("n1", "NotebookEdit", args.dump()), llm::Done{}}});
        h.provider->push({{llm::TextDelta{"done"}, llm::Done{}}});
        h.send(types::op::SubmitPrompt{"edit", types::InteractionMode::Act});
        std::string mine = notebook({"important = True", "a = 1", "b = 2"});
        const auto result = approve_after(h, [&](const ev::ToolAwaitingApproval&) {
            if (changed) std::ofstream(file, std::ios::binary) << mine;
        });
        if (changed) {
            EXPECT_EQ(result.outcome, types::ToolOutcome::Failed);
            EXPECT_NE(result.result.find("changed after its change was shown"), std::string::npos)
                << result.result;
            EXPECT_EQ(read_all(file), mine);
        } else {
            EXPECT_EQ(result.outcome, types::ToolOutcome::Succeeded) << result.result;
            EXPECT_NE(read_all(file).find("a = 10"), std::string::npos);
        }
    }
}

// Two changes of one notebook on one card: each was shown against the notebook as it was, and the
// second is judged against what the first left, not refused as a change made while the card
// waited.
TEST(FileChangedAtEnter, TwoNotebookEditsOfOneNotebookOnOneCardBothApply) {
    EngineHarness h;
    const auto file = h.tmp.path() / "nb.ipynb";
    nlohmann::json cells = nlohmann::json::array();
    for (const char* src : {"a = 1", "b = 2"})
        cells.push_back({{"cell_type", "code"},
                         {"metadata", nlohmann::json::object()},
                         {"source", src},
                         {"outputs", nlohmann::json::array()},
                         {"execution_count", nullptr}});
    std::ofstream(file, std::ios::binary) << nlohmann::json{
        {"cells", cells},
        {"metadata", nlohmann::json::object()},
        {"nbformat", 4},
        {"nbformat_minor", 5}}.dump(1);
    h.start();
    std::vector<llm::StreamEvent> answer;
    int k = 0;
    for (const auto& [cell, src] : {std::pair{0, "a = 10"}, std::pair{1, "b = 20"}}) {
        nlohmann::json args = {
            {"notebook_path", file.string()}, {"cell_number", cell}, {"new_source", src}};
        answer.push_back(call_delta("n" + std::to_string(k), "NotebookEdit", args.dump(), k));
        ++k;
    }
    answer.push_back(llm::Done{});
    h.provider->push({std::move(answer)});
    h.provider->push({{llm::TextDelta{"done"}, llm::Done{}}});
    h.send(types::op::SubmitPrompt{"edit", types::InteractionMode::Act});
    std::vector<ev::ToolExecutionResult> results;
    std::size_t shown = 0;
    for (;;) {
        auto e = h.next();
        if (auto* a = std::get_if<ev::ToolAwaitingApproval>(&e)) {
            shown = a->files.size();
            h.send(types::op::ApproveToolCalls{});
        }
        if (auto* r = std::get_if<ev::ToolExecutionResult>(&e)) results.push_back(*r);
        if (std::holds_alternative<ev::TurnCompleted>(e) || std::holds_alternative<ev::Error>(e))
            break;
    }
    h.stop();
    EXPECT_EQ(shown, 2u);
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) EXPECT_EQ(r.outcome, types::ToolOutcome::Succeeded) << r.result;
    const auto text = read_all(file);
    EXPECT_NE(text.find("a = 10"), std::string::npos) << text;
    EXPECT_NE(text.find("b = 20"), std::string::npos) << text;
}

}  // namespace
}  // namespace zv::core::test

namespace zv::core::test {
namespace {

// One answer's calls are judged as one batch: a folder its own earlier approved call made (a
// write into a new folder, a mkdir) does not refuse the next write there; a folder moved in from
// elsewhere meanwhile still does.
TEST(FileChangedAtEnter, ABatchIsNotRefusedByFoldersItsOwnCallsMade) {
    struct Row {
        std::string what;
        std::function<std::vector<std::pair<std::string, nlohmann::json>>(
            const std::filesystem::path&)>
            calls;
        std::vector<std::string> written;  // relative to the project, in order
        std::function<void(const std::filesystem::path&)> meanwhile = {};
        bool last_refused = false;
    };
    const std::vector<Row> rows = {
        {"two new files in one new folder",
         [](const std::filesystem::path& root) {
             return std::vector<std::pair<std::string, nlohmann::json>>{
                 {"write_file", {{"path", (root / "docs2/a.md").string()}, {"content", "a\n"}}},
                 {"write_file", {{"path", (root / "docs2/b.md").string()}, {"content", "b\n"}}}};
         },
         {"docs2/a.md", "docs2/b.md"}},
        {"mkdir, then a write below it",
         [](const std::filesystem::path& root) {
             return std::vector<std::pair<std::string, nlohmann::json>>{
                 {"exec_shell", {{"command", "mkdir -p '" + (root / "pkg/sub").string() + "'"}}},
                 {"write_file", {{"path", (root / "pkg/sub/a.md").string()}, {"content", "a\n"}}}};
         },
         {"pkg/sub/a.md"}},
        {"a folder moved in while the card waited",
         [](const std::filesystem::path& root) {
             return std::vector<std::pair<std::string, nlohmann::json>>{
                 {"write_file", {{"path", (root / "in/a.md").string()}, {"content", "a\n"}}}};
         },
         {},
         [](const std::filesystem::path& root) {
             std::filesystem::rename(root / "elsewhere", root / "in");
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EngineHarness h;
        const auto root = h.tmp.path();
        std::filesystem::create_directories(root / "elsewhere");
        h.start();
        std::vector<llm::StreamEvent> stream;
        int k = 0;
        for (auto& [name, args] : row.calls(root))
            stream.push_back(call_delta("c" + std::to_string(k), name, args.dump(), k)), ++k;
        stream.push_back(llm::Done{});
        h.provider->push({stream});
        h.provider->push({{llm::TextDelta{"done"}, llm::Done{}}});
        h.send(types::op::SubmitPrompt{"write them", types::InteractionMode::Act});
        std::vector<ev::ToolExecutionResult> results;
        for (;;) {
            auto e = h.next();
            if (std::holds_alternative<ev::ToolAwaitingApproval>(e)) {
                if (row.meanwhile) row.meanwhile(root);
                h.send(types::op::ApproveToolCalls{});
            }
            if (auto* r = std::get_if<ev::ToolExecutionResult>(&e)) results.push_back(*r);
            if (std::holds_alternative<ev::TurnCompleted>(e) ||
                std::holds_alternative<ev::Error>(e))
                break;
        }
        h.stop();
        for (const auto& f : row.written) EXPECT_TRUE(std::filesystem::exists(root / f)) << f;
        if (row.last_refused) {
            ASSERT_FALSE(results.empty());
            EXPECT_EQ(results.back().outcome, types::ToolOutcome::Failed);
            EXPECT_FALSE(std::filesystem::exists(root / "in/a.md"));
        } else {
            for (const auto& r : results)
                EXPECT_EQ(r.outcome, types::ToolOutcome::Succeeded) << r.result;
        }
    }
}

// Each way a file differs from what was shown or judged is told in one sentence, on a card and
// at the gate alike.
TEST(FileChangedAtEnter, EachRefusalReadsAsOneSentence) {
    struct Row {
        std::string what;
        std::string initial;  // "" for no file
        std::function<void(const std::filesystem::path&)> meanwhile;
        std::string happened;  // what the refusal says of the file ({} is its path)
    };
    const std::string large(std::size_t(2) << 20, 'x');
    const std::vector<Row> rows = {
        {"made", "",
         [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << "mine\n"; },
         "the file '{}' was made"},
        {"folder replaced", "",
         [](const std::filesystem::path& p) {
             std::filesystem::rename(p.parent_path(), p.parent_path().string() + "-moved");
             std::filesystem::create_directories(p.parent_path());
         },
         "the folder the new file '{}' goes into was replaced (a folder made, moved or mounted "
         "there)"},
        {"removed", "old\n", [](const std::filesystem::path& p) { std::filesystem::remove(p); },
         "the file '{}' was removed"},
        {"too large to show, appended to", large,
         [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << "mine\n"; },
         "the file '{}' changed (its size, times or identity)"},
        {"text changed", "old\n",
         [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << "mine\n"; },
         "the text of the file '{}' changed"},
    };
    for (const auto& row : rows) {
        for (const bool on_card : {true, false}) {
            SCOPED_TRACE(row.what + (on_card ? " (card)" : " (gate)"));
            zv::test::TempDir tmp;
            const auto file = tmp.path() / "sub" / "notes.txt";
            std::filesystem::create_directories(file.parent_path());
            if (!row.initial.empty()) std::ofstream(file, std::ios::binary) << row.initial;
            types::ToolCall call;
            call.id = "w1";
            call.function.name = "write_file";
            const nlohmann::json args = {{"path", file.string()}, {"content", "new\n"}};
            auto shown = file_before(call, args);
            ASSERT_TRUE(shown);
            row.meanwhile(file);
            auto why = changed_since_shown(call, args, *shown, on_card);
            ASSERT_TRUE(why);
            std::string happened = row.happened;
            happened.replace(happened.find("{}"), 2, file.string());
            EXPECT_EQ(*why, "Error: tool 'write_file' refused: " + happened + " after " +
                                (on_card ? "its change was shown for approval, so the approved"
                                         : "the call was judged, so the judged") +
                                " change is not the one it would make; nothing was written. "
                                "Read the file again and send the change anew.");
        }
    }
}

}  // namespace
}  // namespace zv::core::test
