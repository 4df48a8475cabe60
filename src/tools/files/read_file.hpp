// read_file: the model's way to read one file, whole, by line ranges, from an offset, or by intent
// over the file's structural outline, always under a byte budget.
#pragma once

#include <filesystem>
#include <functional>

#include "platform/regular_file.hpp"
#include "tools/tool.hpp"

namespace zv::tools {

// What an answer may hold, in bytes, before it is cut with a hint on how to read on.
inline constexpr std::size_t READ_OUTPUT_BUDGET = 50000;

// Turns a PDF into text, "--- Page N ---\n" before each page's text; a raised flag ends it. The
// file is opened with the read options given (the read guard's check of the opened file). The
// web-access module installs the real reader; without one, PDFs cannot be read.
using PdfTextExtractor = std::function<Result<std::string, ToolError>(
    const std::filesystem::path&, const CancelFlag*, const platform::ReadOptions&)>;
void set_pdf_text_extractor(PdfTextExtractor extractor);

class ReadFileTool final : public Tool {
  public:
    std::string name() const override { return "read_file"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::ReadOnly; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
    // A file too large to read (read_file), a path that does not exist (glob, ls).
    bool answers_failure(std::string_view text) const override {
        return text.starts_with("Error: ");
    }
};

}  // namespace zv::tools
