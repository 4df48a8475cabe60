// Edit: one exact string replacement (or every occurrence) in an existing text file, tolerant of
// typographic quotes, with a backup taken before the file is replaced.
#pragma once

#include <string>
#include <string_view>

#include "tools/tool.hpp"

namespace zv::tools {

// A file that ends its lines with CR LF is edited in its own endings: where `old_text`, sent
// with bare line feeds as models write it, is not in `file_text` as sent but is with CR LF,
// both texts take CR LF; and in a file whose every line ends with CR LF, each line `new_text`
// writes (a line it adds too) ends so. True when a text was changed. A file of mixed endings
// keeps the new text's own where its old text is found as sent.
bool take_file_line_ends(std::string_view file_text, std::string& old_text, std::string& new_text);

// Whether every line break of `text` is CR LF (and it has one).
bool crlf_text(std::string_view text);
bool take_file_line_ends(std::string_view file_text, std::string& old_text, std::string& new_text);

class EditTool final : public Tool {
  public:
    std::string name() const override { return "Edit"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::FileWrite; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
};

}  // namespace zv::tools
