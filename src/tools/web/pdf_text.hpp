// PDF files as text, page by page, for read_file: "--- Page N ---\n", the page's text and a line
// feed for every page.
#pragma once

#include <filesystem>

#include "platform/bounded_child.hpp"
#include "platform/regular_file.hpp"
#include "tools/tool.hpp"

namespace zv::tools {

// Blocks while a bounded child reads and parses the whole file; run it off the caller's event
// loop. A raised flag ends the child and the call. The file is opened with `read`'s checks (the
// read guard's check of the opened file, for one); a refusal is PermissionDenied.
Result<std::string, ToolError> extract_pdf_text(const std::filesystem::path& path,
                                                const CancelFlag* cancel = nullptr,
                                                const platform::ReadOptions& read = {});

// The limits of the child that reads PDFs: 1 GiB of address space, 20 s of CPU, 30 s in all
// unless set otherwise (tests make them smaller).
void set_pdf_reader_limits(const platform::ChildLimits& limits);
platform::ChildLimits pdf_reader_limits();

}  // namespace zv::tools
