// Console and network reports. Rows are shown oldest first; the selection walks newest first, so
// a limit keeps the newest matching entries.
#include "tools/browser/chrome_report.hpp"

#include <algorithm>

namespace zv::tools {

namespace {

constexpr std::size_t kMaxShown = 200;

std::string cut_url(const std::string& url) {
    if (url.size() <= 120) return url;
    std::size_t n = 117;
    while (n > 0 && (static_cast<unsigned char>(url[n]) & 0xC0) == 0x80) --n;
    return url.substr(0, n) + "...";
}

const char* level_icon(const std::string& level) {
    if (level == "warn") return "\u26a0\ufe0f";
    if (level == "info") return "\u2139\ufe0f";
    if (level == "error" || level == "exception") return "\u274c";
    if (level == "debug") return "\U0001f50d";
    return "\U0001f4dd";
}

bool level_passes(const std::string& wanted, const std::string& level) {
    if (wanted == "all") return true;
    if (wanted == "error") return level == "error" || level == "exception";
    return level == wanted;
}

// Indices of the kept entries, newest first.
template <class Entry, class Pred>
std::vector<std::size_t> select(const std::vector<Entry>& entries, std::size_t max, Pred keep) {
    std::vector<std::size_t> kept;
    std::size_t limit = std::min(max, kMaxShown);
    for (std::size_t i = entries.size(); i-- > 0 && kept.size() < limit;)
        if (keep(entries[i])) kept.push_back(i);
    return kept;
}

// Clearing takes out the reported entries only: those a filter or the limit left out have not
// been seen by the model, and clearing them would lose them before any report showed them. A
// limit of 0 reports nothing and asks for the buffer to be emptied: all of it goes.
template <class Entry>
void remove_reported(std::vector<Entry>& entries, std::vector<std::size_t> kept,
                     std::size_t max_entries) {
    if (max_entries == 0) {
        entries.clear();
        return;
    }
    std::sort(kept.begin(), kept.end());
    std::size_t k = 0, out = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (k < kept.size() && kept[k] == i) {
            ++k;
            continue;
        }
        if (out != i) entries[out] = std::move(entries[i]);
        ++out;
    }
    entries.resize(out);
}

}  // namespace

std::string network_report(NetworkBuffer& buffer, const ReportOptions& o) {
    std::lock_guard lk(buffer.mu);
    auto& entries = buffer.entries;
    const std::size_t total = entries.size();
    auto kept = select(entries, o.max_entries, [&](const NetworkEntry& e) {
        return o.filter.empty() || e.url.find(o.filter) != std::string::npos;
    });
    std::string out;
    if (kept.empty()) {
        // A filter that matches nothing says so, with the count: "nothing captured yet" would
        // send the model to load the page again for requests that are in the buffer.
        if (total == 0 || o.max_entries == 0)
            out = "No network requests captured yet. Navigate to a page first.";
        else
            out = "No captured network requests match the filter (" + std::to_string(total) +
                  " captured).";
        if (o.clear) remove_reported(entries, kept, o.max_entries);
        return out;
    }
    out = "## Network Requests\n\n";
    if (!o.filter.empty()) out += "Filter: url contains \"" + o.filter + "\"\n\n";
    out += "| # | Status | Method | Type | URL |\n|---|--------|--------|------|-----|\n";
    std::size_t row = 0;
    bool any_failed = false;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        const auto& e = entries[*it];
        std::string status = e.status           ? std::to_string(*e.status)
                             : !e.failed_reason ? std::string("pending")
                                                : std::string("FAILED");
        any_failed |= e.failed_reason.has_value();
        out += "| " + std::to_string(++row) + " | " + status + " | " + e.method + " | " +
               e.resource_type + " | " + cut_url(e.url) + " |\n";
    }
    if (any_failed) {
        out += "\n### Failed Requests\n\n";
        for (auto i : kept) {
            const auto& e = entries[i];
            if (e.failed_reason)
                out += "- **" + e.method + "** " + e.url + " \u2014 " + *e.failed_reason + "\n";
        }
    }
    out += "\n---\nTotal: " + std::to_string(total) +
           " requests captured. Use `url_filter` to narrow results.";
    if (o.clear) remove_reported(entries, kept, o.max_entries);
    return out;
}

std::string console_report(ConsoleBuffer& buffer, const ReportOptions& o) {
    std::lock_guard lk(buffer.mu);
    auto& entries = buffer.entries;
    const std::size_t total = entries.size();
    auto kept = select(entries, o.max_entries, [&](const ConsoleEntry& e) {
        return level_passes(o.level, e.level) &&
               (o.filter.empty() || e.text.find(o.filter) != std::string::npos);
    });
    if (kept.empty()) {
        // As for the network report: a filter that matches nothing says so, with the count.
        if (o.clear) remove_reported(entries, kept, o.max_entries);
        if (total == 0 || o.max_entries == 0)
            return "No console messages captured yet. Navigate to a page first.";
        return "No captured console messages match the filters (" + std::to_string(total) +
               " captured).";
    }
    std::string out = "## Console Output\n\n";
    if (o.level != "all") out += "Level filter: " + o.level + "\n\n";
    if (!o.filter.empty()) out += "Text filter: \"" + o.filter + "\"\n\n";
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        const auto& e = entries[*it];
        out += std::string(level_icon(e.level)) + " `[" + e.level + "]` " + e.text;
        if (e.source) out += " (" + *e.source + ")";
        out += '\n';
    }
    out += "\n---\nTotal: " + std::to_string(total) + " console messages captured.";
    if (o.clear) remove_reported(entries, kept, o.max_entries);
    return out;
}

}  // namespace zv::tools
