// The browser agent's console and network reports: the newest matching entries of a capture
// buffer as Markdown, and the clearing of what was reported.
#pragma once

#include <cstddef>
#include <string>

#include "tools/browser/browser_capture.hpp"

namespace zv::tools {

struct ReportOptions {
    bool clear = true;
    std::size_t max_entries = 50;  // at most 200 are shown
    std::string filter;            // url_filter or text_filter; empty: none
    std::string level = "all";     // console only
};

// Both lock the buffer for the whole report. With `clear`, the entries shown leave the buffer;
// entries the filters or the limit held back stay for a later report.
std::string network_report(NetworkBuffer& buffer, const ReportOptions& o);
std::string console_report(ConsoleBuffer& buffer, const ReportOptions& o);

}  // namespace zv::tools
