// Pure helpers over the interface state: @agent mention expansion, transcript search and line
// counts, file-tree visibility, folding, assistant text, UTC texts and the list display lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state/state.hpp"

namespace zv::app_state {

// The interface's state is written in the protocol's vocabulary: events, commands and records.
using namespace ::zv::types;

// The lines of a text: pieces between "\n", a "\r" before the "\n" dropped, no empty last piece.
std::vector<std::string_view> text_lines(std::string_view text);
std::size_t text_line_count(std::string_view text);

std::string expand_agent_mentions(std::string_view prompt, const std::vector<AgentRun>& runs);

using SearchMatch = std::pair<std::uint64_t, std::uint64_t>;  // (cell index, line index)
std::vector<SearchMatch> search_transcript(const std::vector<MessageCell>& cells,
                                           std::string_view query);
std::uint64_t count_search_matches(const std::vector<MessageCell>& cells, std::string_view query);
std::uint64_t search_match_scroll(const std::vector<MessageCell>& cells,
                                  const std::vector<SearchMatch>& matches, std::uint64_t index);

std::uint64_t transcript_line_count(const Transcript& transcript);
std::uint64_t live_block_line_count(const std::vector<LiveBlock>& blocks);

std::vector<std::uint64_t> visible_tree_rows(const std::vector<FileTreeRow>& rows,
                                             const std::vector<std::string>& expanded);

void toggle_thinking_cells(std::vector<MessageCell>& cells);
void toggle_thinking_blocks(std::vector<LiveBlock>& blocks);
void append_assistant_text(Transcript& transcript, CellIds& ids, Instant now,
                           std::string_view text);
void finish_thinking_block(std::vector<LiveBlock>& blocks, Instant now);

// The input of a tool call as indented JSON; empty when it cannot be written.
std::string pretty_json(const JsonValue& value);

// The text a finished call's Tool cell keeps ("Tool: name\nInput: …\n\nresult"). The cell stays
// folded to its one line (the tool, how it ended, the input's summary or the result's first line
// when the call did not succeed), so that is what it keeps: the input's long strings are cut
// (names of files, patterns and addresses stay whole), long lists and objects go, and the result
// keeps its first line. The whole call stays in the session's store.
std::string folded_tool_text(std::string_view name, const JsonValue& input, std::string_view result,
                             std::optional<ToolOutcome> outcome);

template <class Row>
const Row* find_by_name(const std::vector<Row>& rows, std::string_view name) {
    for (const auto& r : rows)
        if (r.name == name) return &r;
    return nullptr;
}
template <class Row>
Row* find_by_name(std::vector<Row>& rows, std::string_view name) {
    for (auto& r : rows)
        if (r.name == name) return &r;
    return nullptr;
}
std::optional<std::size_t> position_of(const std::vector<std::string>& list, std::string_view s);

std::vector<std::string> mcp_server_lines(const std::vector<McpServerInfo>& servers);
std::vector<std::string> mcp_tool_lines(const std::vector<McpToolInfo>& tools);
std::vector<std::string> persona_lines(const std::vector<PersonaTabInfo>& personas);
std::vector<std::string> indexed_path_lines(const std::vector<std::string>& paths);
std::vector<std::string> numbered_file_lines(std::string_view text);
std::string join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace zv::app_state
