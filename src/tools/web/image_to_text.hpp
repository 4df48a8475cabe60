// image_to_text: the text in an image file, read by the tesseract OCR program.
#pragma once

#include "tools/tool.hpp"

namespace zv::tools {

class ImageToTextTool final : public Tool {
  public:
    std::string name() const override { return "image_to_text"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::ReadOnly; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
};

}  // namespace zv::tools
