// Tool calls in the transcript: finished Tool cells and the running turn's calls, collapsed to a
// summary line or expanded to a result block or a diff.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app_state/approval_text.hpp"
#include "runtime/ascii_text.hpp"
#include "runtime/json_bounded.hpp"
#include "tui/widgets/widgets.hpp"
#include "types/call_reading.hpp"

namespace zv::tui {

using nlohmann::json;

namespace {

json parse_json(std::string_view text) {
    json j = zv::parse_json_bounded<json>(text);
    return j.is_discarded() ? json(nullptr) : j;
}

struct Status {
    const char* symbol;
    Color color;
};

// The mark comes from how the call ended; only a cell read back from storage, which does not
// say, falls back to its text.
Status status_of(const std::optional<std::string_view>& result,
                 std::optional<view::Outcome> outcome) {
    if (!result) return {"◌", pal::kGrey};
    if (!outcome)
        outcome = result->size() >= 5 && result->substr(0, 5) == "Error" ? view::Outcome::Failed
                                                                         : view::Outcome::Succeeded;
    switch (*outcome) {
        case view::Outcome::Failed:
            return {"✗", pal::kRed};
        case view::Outcome::Cancelled:
            return {"⏹", pal::kYellow};
        case view::Outcome::Succeeded:
            break;
    }
    // A call that ran but says first that not all of it went as asked (a restore that set
    // changes aside) is no plain success: its row shows the warning line.
    if (result->starts_with("⚠")) return {"⚠", pal::kYellow};
    return {"✓", pal::kGreen};
}

std::string first_line(std::string_view text) {
    auto lines = text_lines(text);
    return lines.empty() ? std::string() : std::string(lines[0]);
}

// The first line a row shows beside its mark: without a warning sign the mark already shows.
std::string reason_line(std::string_view text) {
    std::string line = first_line(text);
    for (std::string_view sign : {"⚠️", "⚠"})
        if (std::string_view(line).starts_with(sign)) {
            line.erase(0, sign.size());
            line.erase(0, line.find_first_not_of(' '));
            break;
        }
    return line;
}

const json* string_at(const json& in, const char* key) {
    if (!in.is_object()) return nullptr;
    auto it = in.find(key);
    if (it == in.end() || !it->is_string()) return nullptr;
    return &*it;
}

struct ToolCellParts {
    std::string name, result;
    json input;  // null when absent or unreadable
};

ToolCellParts split_tool_cell(std::string_view text) {
    ToolCellParts p;
    p.name = first_line(text);
    if (p.name.size() >= 6 && p.name.compare(0, 6, "Tool: ") == 0) p.name.erase(0, 6);
    auto nl = text.find('\n');
    std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl);
    auto blank = rest.find("\n\n");
    if (blank != std::string_view::npos) p.result = std::string(trim_ascii(rest.substr(blank + 2)));
    auto in = rest.find("Input: ");
    if (in != std::string_view::npos) {
        std::string_view after = rest.substr(in + 7);
        auto end = after.find("\n\n");
        p.input = parse_json(trim_ascii(after.substr(0, end)));
    }
    return p;
}

void result_block(std::vector<Line>& out, std::string_view result) {
    out.emplace_back("│  ── Result ──", fg(pal::kTeal));
    // The lines are views into the shown text: it must outlive them.
    const std::string shown = truncate_result(result);
    for (auto l : text_lines(shown)) out.emplace_back(fmt::format("│  {}", l), fg(pal::kGrey));
}

// A long string value of the printed input is replaced by its head and its size.
json abbreviate_input(json in) {
    if (!in.is_object()) return in;
    for (const char* key : {"content", "old_string", "new_string"}) {
        auto it = in.find(key);
        if (it == in.end() || !it->is_string()) continue;
        const std::string& s = it->get_ref<const std::string&>();
        std::size_t lines = text_lines(s).size();
        if (s.size() <= 120 && lines <= 3) continue;
        std::string head = s.substr(0, floor_char_boundary(s, 120));
        *it = fmt::format("{}... ({} chars, {} lines)", head, char_count(s), lines);
    }
    return in;
}

}  // namespace

std::string clip_text(std::string_view text) {
    return clip_bytes(text, 60);
}

std::string truncate_result(std::string_view text) {
    auto lines = text_lines(text);
    bool long_line = false;
    for (std::size_t i = 0; i < lines.size() && i < 2; ++i) long_line |= lines[i].size() > 160;
    if (lines.size() <= 2 && !long_line) return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < 2; ++i) {
        if (i) out += '\n';
        out += clip_bytes(lines[i], 160);
    }
    if (lines.size() > 2) out += fmt::format("\n  📋 truncated ({} more lines)", lines.size() - 2);
    return out;
}

namespace {

// The summary of an input already parsed (a Tool cell's, which is read once for all its uses).
std::string input_summary(std::string_view name, const json& in) {
    auto whole = [&](std::initializer_list<const char*> keys) -> std::string {
        for (const char* k : keys) {
            if (in.is_object() && in.contains(k)) {
                const json* v = string_at(in, k);
                return v ? v->get<std::string>() : std::string();
            }
        }
        return {};
    };
    if (name == "ls") return whole({"path"});
    if (name == "glob" || name == "grep") return whole({"pattern"});
    if (name == "bash" || name == "execute_command" || name == "exec_shell") {
        std::string cmd = first_line(whole({"command"}));
        return clip_bytes(cmd, 50);
    }
    if (name == "Task" || name == "task" || name == "plan" || name == "create_plan") {
        if (in.is_object() && in.contains("description")) return clip_text(whole({"description"}));
        return clip_text(whole({"title"}));
    }
    // The file a writing tool changes, as the tool reads it.
    if (auto bare = types::bare_tool_name(name); types::is_file_tool(bare)) {
        auto reading = types::read_call(bare, in);
        if (!reading.refusal && !reading.path.empty()) return reading.path;
    }
    // The file tools name their path "path" or "file_path" depending on the tool.
    if (name == "read_file" || name == "write_file" || name == "image_to_text")
        return whole({"path", "file_path"});
    if (name == "edit_file" || name == "create_file" || name == "Edit" || name == "MultiEdit")
        return whole({"file_path", "path"});
    if (name == "web_fetch") return whole({"url"});
    if (name == "web_search") return clip_text(whole({"query"}));
    if (name == "notebook_edit" || name == "NotebookEdit") return whole({"notebook_path"});
    if (in.is_object() && !in.empty() && in.begin().value().is_string())
        return clip_text(in.begin().value().get<std::string>());
    return {};
}

void edit_diff(std::vector<Line>& out, std::string_view result, std::string_view name,
               const json& in);

// A name, path, command or reason as the card shows it: what draws as nothing or as a blank, and
// every control character, made visible, so the transcript names what the card named.
std::string tool_text_shown(std::string_view text) {
    return app_state::visible_text(text);
}

// The command of a failed command call, followed by an arrow, for its row: the row names what
// failed and why. Empty for every other tool, whose reason names its file.
std::string failed_command(std::string_view name, const json& in) {
    if (name != "bash" && name != "execute_command" && name != "exec_shell" &&
        name != "run_background")
        return {};
    const json* cmd = string_at(in, "command");
    if (!cmd) return {};
    auto s = clip_bytes(first_line(cmd->get<std::string>()), 50);
    return s.empty() ? std::string() : tool_text_shown(s) + " → ";
}

}  // namespace

std::string tool_input_summary(std::string_view name, std::string_view input_json) {
    return input_summary(name, parse_json(input_json));
}

std::string parse_tool_input(std::string_view cell_text) {
    json in = split_tool_cell(cell_text).input;
    return in.is_null() ? "null" : in.dump();
}

void tool_cell_lines(std::vector<Line>& out, const view::MessageCell& cell) {
    ToolCellParts p = split_tool_cell(cell.content);
    Status st = status_of(std::string_view(p.result), cell.outcome);
    if (cell.collapsed) {
        std::string text;
        if (std::string_view(st.symbol) != "✓") {
            // The reason is what matters: whole, wrapped by the transcript; a command that
            // failed stays named before it.
            text =
                fmt::format("{} → {}{}", tool_text_shown(p.name), failed_command(p.name, p.input),
                            tool_text_shown(reason_line(p.result)));
        } else if (auto s = input_summary(p.name, p.input); !s.empty()) {
            text = fmt::format("{} → {}", tool_text_shown(p.name), tool_text_shown(s));
        } else {
            text = tool_text_shown(p.name);
        }
        out.emplace_back(fmt::format("│▶ {} {}", st.symbol, text), fg(st.color));
        return;
    }
    out.emplace_back(fmt::format("│▼ {} {}", st.symbol, tool_text_shown(p.name)), fg(st.color));
    if (p.result.empty()) return;
    if (shows_diff(p.name))
        edit_diff(out, p.result, p.name, p.input);
    else
        result_block(out, p.result);
}

void tool_block_lines(std::vector<Line>& out, const view::LiveBlock& b) {
    std::optional<std::string_view> result;
    if (b.result) result = std::string_view(*b.result);
    Status st = status_of(result, b.outcome);
    bool failed = result && std::string_view(st.symbol) != "✓";
    if (b.collapsed) {
        std::string text;
        if (failed) {
            text = fmt::format("▶ {} {} → {}{}", st.symbol, tool_text_shown(b.name),
                               failed_command(b.name, parse_json(b.input_json)),
                               tool_text_shown(reason_line(*b.result)));
        } else if (result && b.name == "web_search") {
            text = fmt::format("▶ {} {} → found {} results", st.symbol, b.name,
                               text_lines(*b.result).size());
        } else if (auto s = tool_input_summary(b.name, b.input_json);
                   !result &&
                   (s.ends_with("...") || app_state::input_hides_text(parse_json(b.input_json)))) {
            // A waiting call whose one-line summary would hide part of what runs (a cut, a
            // second line, a control character): every argument is shown whole instead.
            out.emplace_back(fmt::format("│▶ {} {}", st.symbol, tool_text_shown(b.name)),
                             fg(st.color));
            for (const auto& l : app_state::argument_lines(parse_json(b.input_json)))
                out.emplace_back("│" + l, fg(pal::kGrey));
            return;
        } else if (!s.empty()) {
            text =
                fmt::format("▶ {} {} → {}", st.symbol, tool_text_shown(b.name), tool_text_shown(s));
        } else {
            text = fmt::format("▶ {} {}", st.symbol, tool_text_shown(b.name));
        }
        out.emplace_back("│" + text, fg(st.color));
        return;
    }
    out.emplace_back(fmt::format("│▼ {} {}", st.symbol, tool_text_shown(b.name)), fg(st.color));
    json in = parse_json(b.input_json);
    std::string printed = abbreviate_input(in).dump(2, ' ', false, json::error_handler_t::replace);
    for (auto l : text_lines(printed))
        out.emplace_back(fmt::format("│  {}", tool_text_shown(l)), fg(pal::kGrey));
    if (!b.result) {
        out.emplace_back("│  Waiting for result...", fg(pal::kGrey, kItalic));
    } else if (shows_diff(b.name)) {
        render_edit_diff(out, *b.result, b.name, b.input_json);
    } else {
        result_block(out, *b.result);
    }
}

// ---- diffs ----

static constexpr Color kAddedBg{22, 50, 26};
static constexpr Color kRemovedBg{65, 20, 20};
static constexpr std::size_t kMaxWrittenLines = 40;

bool shows_diff(std::string_view n) {
    return n == "Edit" || n == "edit_file" || n == "MultiEdit" || n == "multi_edit" ||
           n == "read_edit" || n == "write_file";
}

void render_diff_lines(std::vector<Line>& out, const std::vector<DiffLine>& diff) {
    for (const auto& d : diff) {
        switch (d.kind) {
            case DiffKind::Context:
                out.emplace_back("│   " + d.text, fg(pal::kText));
                break;
            case DiffKind::Added:
                out.emplace_back("│ + " + d.text, fg_bg(pal::kGreen, kAddedBg));
                break;
            case DiffKind::Removed:
                out.emplace_back("│ - " + d.text, fg_bg(pal::kRed, kRemovedBg));
                break;
        }
        out.back().hang = "│   ";  // wrapped code stays under the code
    }
}

void render_edit_diff(std::vector<Line>& out, std::string_view result, std::string_view name,
                      std::string_view input_json) {
    if (result.empty()) return;
    edit_diff(out, result, name, parse_json(input_json));
}

namespace {

void edit_diff(std::vector<Line>& out, std::string_view result, std::string_view name,
               const json& in) {
    if (result.empty()) return;
    auto str = [](const json& o, const char* k) {
        const json* v = string_at(o, k);
        return v ? v->get<std::string>() : std::string();
    };
    if (name == "Edit" || name == "edit_file") {
        std::string a = str(in, "old_string"), b = str(in, "new_string");
        if (a.empty() && b.empty()) return;
        render_diff_lines(out, line_diff(a, b, 2));
    } else if (name == "MultiEdit" || name == "multi_edit") {
        // The operations the tool applied, read as it reads them.
        auto reading = types::read_call("MultiEdit", in);
        if (reading.refusal) return;
        std::size_t n = 0;
        for (const auto& e : reading.changes) {
            ++n;
            if (e.old_text.empty() && e.new_text.empty()) continue;
            if (n > 1) out.emplace_back("│  ", fg(pal::kGrey));
            render_diff_lines(out, line_diff(e.old_text, e.new_text, 2));
        }
    } else if (name == "write_file") {
        // A written file shows as added lines, at most kMaxWrittenLines of them.
        std::string content = str(in, "content");
        auto lines = text_lines(content);
        for (std::size_t i = 0; i < lines.size() && i < kMaxWrittenLines; ++i) {
            out.emplace_back("│ + " + std::string(lines[i]), fg_bg(pal::kGreen, kAddedBg));
            out.back().hang = "│   ";
        }
        if (lines.size() > kMaxWrittenLines)
            out.emplace_back(fmt::format("│   ⋯ {} more lines", lines.size() - kMaxWrittenLines),
                             fg(pal::kGrey));
    } else if (name == "read_edit") {
        auto lines = text_lines(result);
        if (lines.empty()) return;
        out.emplace_back("│  ── Diff ──", fg(pal::kTeal));
        bool in_hunk = false;
        for (auto l : lines) {
            if (l.size() >= 2 && l.substr(0, 2) == "@@") {
                out.emplace_back(fmt::format("│  {}", l), fg(pal::kAccent));
                in_hunk = true;
            } else if (!in_hunk) {
                out.emplace_back(fmt::format("│  {}", l), fg(pal::kGrey));
            } else if (!l.empty() && l[0] == '+') {
                out.emplace_back(fmt::format("│ +{}", l.substr(1)), fg_bg(pal::kGreen, kAddedBg));
            } else if (!l.empty() && l[0] == '-') {
                out.emplace_back(fmt::format("│ -{}", l.substr(1)), fg_bg(pal::kRed, kRemovedBg));
            } else {
                out.emplace_back(fmt::format("│  {}", l), fg(pal::kText));
            }
        }
    }
}

}  // namespace

}  // namespace zv::tui
