// read_file. The mode follows from the arguments: explicit sections, an offset or limit, a
// whole-file intent, or else the intent-driven selection over the file's outline. Every answer is
// bounded by READ_OUTPUT_BUDGET plus its closing lines; the footer then names how to read on.
#include "tools/files/read_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/file_door.hpp"
#include "platform/regular_file.hpp"
#include "tools/effect_args.hpp"
#include "tools/paths.hpp"
#include "tools/read_guard.hpp"
#include "tools/redacted_view.hpp"
#include "tools/search/outline/driver.hpp"
#include "tools/search/outline/outline.hpp"
#include "tools/search/search.hpp"
#include "tools/sys_io.hpp"

namespace zv::tools {
namespace fs = std::filesystem;
using nlohmann::json;
namespace fst = zv::tools::file_structure;

namespace {

constexpr std::size_t WHOLE_FILE_MAX_LINES = 150;
constexpr std::size_t LONG_LINE = 2000;
constexpr std::size_t LONG_LINE_KEEP = 1996;
constexpr std::int64_t DEFAULT_RANGE_LIMIT = 200;
constexpr std::size_t LOW_CONFIDENCE_LINES = 2000;
constexpr std::uint64_t TEXT_SIZE_LIMIT = 10485760;
constexpr std::uint64_t PDF_SIZE_LIMIT = 20971520;
// An outline longer than this is cut, so that a file of thousands of definitions still leaves
// room for its lines.
constexpr std::size_t OUTLINE_BUDGET = 20000;

std::mutex pdf_mu;  // guards pdf_extractor
PdfTextExtractor pdf_extractor;

std::string numbered(std::size_t n, std::string_view line) {
    if (line.size() > LONG_LINE)
        return fmt::format("{:>6}\t{} ...\n", n, fst::utf8_prefix(line, LONG_LINE_KEEP));
    return fmt::format("{:>6}\t{}\n", n, line);
}

// A JSON integer that fits a signed 64-bit value; anything else counts as absent.
std::optional<std::int64_t> int_arg(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
}

std::string truncated_footer(std::size_t total, std::string_view how) {
    return fmt::format("-- Total: {} lines (truncated at {} chars, use {} to continue) --\n", total,
                       READ_OUTPUT_BUDGET, how);
}

std::string plain_footer(std::size_t total) {
    return fmt::format("-- Total: {} lines --\n", total);
}

// An answer under construction: numbered lines are appended while the whole text stays within
// the budget.
struct Answer {
    std::string text;
    bool stopped = false;
    bool add(std::size_t n, std::string_view line) {
        if (stopped) return false;
        auto s = numbered(n, line);
        if (text.size() + s.size() > READ_OUTPUT_BUDGET) {
            stopped = true;
            return false;
        }
        text += s;
        return true;
    }
};

using Lines = std::vector<std::string_view>;

std::string whole_file_read(const std::string& shown, const Lines& lines, std::string_view how) {
    Answer a{fmt::format("─── {} ({} lines) ───\n", shown, lines.size())};
    for (std::size_t i = 0; i < lines.size() && a.add(i + 1, lines[i]); ++i) {
    }
    a.text += a.stopped ? truncated_footer(lines.size(), how) : plain_footer(lines.size());
    return a.text;
}

std::string range_read(const Lines& lines, std::int64_t offset, std::int64_t limit) {
    auto total = lines.size();
    auto first = static_cast<std::uint64_t>(offset);
    if (first - 1 >= total)
        return fmt::format("-- Total: {} lines --\n(offset {} is beyond the end of the file)",
                           total, offset);
    Answer a;
    std::uint64_t last =
        std::min<std::uint64_t>(total, first - 1 + static_cast<std::uint64_t>(limit));
    for (std::uint64_t n = first; n <= last && a.add(n, lines[n - 1]); ++n) {
    }
    a.text += a.stopped ? truncated_footer(total, "offset") : plain_footer(total);
    return a.text;
}

struct Range {
    std::uint64_t start, end;
};

Result<std::vector<Range>, std::string> validate_sections(const json& v, std::uint64_t total) {
    if (!v.is_array()) return err(std::string("sections must be an array"));
    if (v.empty()) return err(std::string("sections array is empty"));
    std::vector<Range> ranges;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const json& e = v[i];
        auto start = e.is_object() ? int_arg(e, "start_line") : std::nullopt;
        auto line = e.is_object() ? int_arg(e, "line") : std::nullopt;
        if (start) {
            auto end = int_arg(e, "end_line");
            if (!end) return err(fmt::format("sections[{}]: missing 'end_line'", i));
            if (*start < 1 || *end < 1)
                return err(fmt::format("sections[{}]: lines count from 1; the range is {}-{}", i,
                                       *start, *end));
            auto s = static_cast<std::uint64_t>(*start);
            auto en = static_cast<std::uint64_t>(*end);
            if (s > total || en > total)
                return err(fmt::format("sections[{}]: line range {}-{} exceeds file length {}", i,
                                       s, en, total));
            if (en < s)
                return err(fmt::format("sections[{}]: start_line {} > end_line {}", i, s, en));
            ranges.push_back({s, en});
        } else if (line) {
            if (*line < 1)
                return err(
                    fmt::format("sections[{}]: lines count from 1; the line is {}", i, *line));
            auto l = static_cast<std::uint64_t>(*line);
            if (l > total)
                return err(
                    fmt::format("sections[{}]: line {} exceeds file length {}", i, l, total));
            ranges.push_back({l, l});
        } else {
            return err(fmt::format("sections[{}]: must have 'start_line'/'end_line' or 'line'", i));
        }
    }
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const Range& a, const Range& b) { return a.start < b.start; });
    std::vector<Range> merged;
    for (const auto& r : ranges) {
        if (!merged.empty() && r.start <= merged.back().end + 1)
            merged.back().end = std::max(merged.back().end, r.end);
        else
            merged.push_back(r);
    }
    return merged;
}

std::string sections_read(const std::string& shown, const Lines& lines,
                          const std::vector<Range>& ranges) {
    std::string out = fmt::format("═══ {} ({} lines) ═══\n\n", shown, lines.size());
    std::size_t counted = out.size();
    bool stopped = false;
    for (std::size_t k = 0; k < ranges.size() && !stopped; ++k) {
        if (k > 0) out += "\n";
        out += fmt::format("─── Section {} (lines {}-{}) ───\n", k + 1, ranges[k].start,
                           ranges[k].end);
        for (auto n = ranges[k].start; n <= ranges[k].end; ++n) {
            auto s = numbered(n, lines[n - 1]);
            if (counted + s.size() > READ_OUTPUT_BUDGET) {
                out += "─── (truncated, continue reading with sections parameter) ───\n";
                stopped = true;
                break;
            }
            counted += s.size();
            out += s;
        }
    }
    out += plain_footer(lines.size());
    return out;
}

// The outline, cut after the section that would take it past OUTLINE_BUDGET.
std::string bounded_outline(const std::vector<Section>& sections, std::size_t total,
                            const std::string& shown) {
    auto full = fst::render_structure_outline(sections, total, shown);
    if (full.size() <= OUTLINE_BUDGET) return full;
    // Header lines, then one line per section, then the end line.
    std::size_t pos = full.find('\n', full.find('\n') + 1) + 1;
    std::size_t shown_sections = 0;
    while (shown_sections < sections.size()) {
        std::size_t next = full.find('\n', pos) + 1;
        if (next > OUTLINE_BUDGET) break;
        pos = next;
        ++shown_sections;
    }
    std::string end_line = full.substr(full.rfind("─── End of structure"));
    return full.substr(0, pos) +
           fmt::format("   ... ({} more sections not shown)\n", sections.size() - shown_sections) +
           end_line;
}

std::string match_heading(std::size_t n, const Section& s, double score) {
    return fmt::format("─── {}. {} {} (lines {}-{}, score: {:.2f}) ───\n", n,
                       section_kind_word(s.kind), s.name, s.start_line, s.end_line, score);
}

// Appends the match blocks under the answer's budget; false when the budget ran out. The budget
// holds here too: five sections of a generated file can run to megabytes of one answer.
bool add_match_blocks(Answer& a, const SearchOutcome& result, const std::vector<Section>& sections,
                      const Lines& lines) {
    // A hit nested in another hit (a method of a class that matched too) is shown once, inside
    // the item that holds it.
    auto held = [&](const Section& s) {
        for (const auto& other : result.hits) {
            const auto& o = sections[other.section_index];
            if (o.depth < s.depth && o.start_line <= s.start_line && s.end_line <= o.end_line)
                return true;
        }
        return false;
    };
    std::size_t shown = 0;
    for (const auto& hit : result.hits) {
        const auto& s = sections[hit.section_index];
        if (held(s)) continue;
        if (shown++ > 0) a.text += "\n";
        a.text += match_heading(shown, s, hit.score);
        std::size_t last = std::min<std::size_t>(s.end_line, lines.size());
        for (std::size_t n = std::max<std::size_t>(s.start_line, 1); n <= last; ++n)
            if (!a.add(n, lines[n - 1])) return false;
        a.text += fmt::format("─── End ({} {}) ───\n", section_kind_word(s.kind), s.name);
    }
    return true;
}

std::string full_file_listing(Answer a, const Lines& lines, std::string_view how) {
    a.text += "─── Full file content ───\n";
    for (std::size_t i = 0; i < lines.size() && a.add(i + 1, lines[i]); ++i) {
    }
    a.text += a.stopped ? truncated_footer(lines.size(), how) : plain_footer(lines.size());
    return a.text;
}

std::string intent_read(const std::string& shown, const Lines& lines, std::string_view text,
                        const std::vector<Section>& sections, const std::string& intent) {
    auto total = lines.size();
    Answer a{fmt::format("═══ {} ({} lines) ═══\n\n", shown, total)};
    if (sections.empty()) {
        a.text += "(No recognizable structure in this file)\n\n";
        return full_file_listing(std::move(a), lines, "offset");
    }
    a.text += bounded_outline(sections, total, shown) + "\n";
    auto result = search_sections(intent, sections, text);
    if (result.hits.empty()) {
        a.text += fmt::format(
            "⚠️ No sections matched intent \"{}\". Showing full file instead.\n\n", intent);
        return full_file_listing(std::move(a), lines, "sections parameter");
    }
    double top = result.hits.front().score;
    if (result.low_confidence) {
        a.text += fmt::format(
            "⚠️ Intent \"{}\" had low match confidence (top score: {:.2f}). Showing file "
            "overview "
            "and matched sections for review.\n\n",
            intent, top);
        auto first = std::min<std::size_t>(total, LOW_CONFIDENCE_LINES);
        a.text += fmt::format("─── First {} lines ───\n", first);
        for (std::size_t n = 1; n <= first && a.add(n, lines[n - 1]); ++n) {
        }
        if (!a.stopped) a.text += "─── End of first block ───\n\n";
    } else {
        a.text += fmt::format("─── Selected sections (intent: \"{}\", score: {:.2f}) ───\n\n",
                              intent, top);
    }
    if (!a.stopped) add_match_blocks(a, result, sections, lines);
    a.text += a.stopped ? truncated_footer(total, "sections parameter") : plain_footer(total);
    return a.text;
}

Result<std::string, ToolError> extract_pdf(const fs::path& path, const CancelFlag& cancel,
                                           const platform::ReadOptions& read) {
    PdfTextExtractor fn;
    {
        std::lock_guard lock(pdf_mu);
        fn = pdf_extractor;
    }
    if (!fn)
        return err(ToolError::execution("failed to open PDF '" + path.string() +
                                        "': no PDF reader is available"));
    try {
        return fn(path, &cancel, read);
    } catch (const std::exception& e) {
        return err(ToolError::execution(std::string("PDF reading task panicked: ") + e.what()));
    }
}

}  // namespace

void set_pdf_text_extractor(PdfTextExtractor extractor) {
    std::lock_guard lock(pdf_mu);
    pdf_extractor = std::move(extractor);
}

std::string ReadFileTool::description() const {
    return "Read file contents with a specific purpose. Requires `intent` to describe what you "
           "need. For large files, the tool automatically finds and returns only the relevant "
           "sections. For small files you want in full, use `intent: \"entire file\"`. To read "
           "specific line ranges, use the `sections` parameter.";
}

json ReadFileTool::input_schema() const {
    json range = {{"type", "object"},
                  {"properties",
                   {{"start_line", {{"type", "integer"}, {"minimum", 1}}},
                    {"end_line", {{"type", "integer"}, {"minimum", 1}}}}},
                  {"required", {"start_line", "end_line"}}};
    json single = {{"type", "object"},
                   {"properties", {{"line", {{"type", "integer"}, {"minimum", 1}}}}},
                   {"required", {"line"}}};
    return {{"type", "object"},
            {"properties",
             {{"path", {{"type", "string"}, {"description", "The path to the file to read"}}},
              {"intent",
               {{"type", "string"},
                {"description",
                 "What content you need and why. Examples: 'read entire file', 'find the "
                 "handle_request function', 'understand how config is loaded'. For large files, "
                 "this drives automatic section selection."}}},
              {"offset",
               {{"type", "integer"},
                {"minimum", 0},
                {"description",
                 "1-based line start (default: 1; 0 also reads from the start). Only needed for "
                 "explicit range reads."}}},
              {"limit",
               {{"type", "integer"},
                {"minimum", 1},
                {"description",
                 "Max lines to read (default: 2000). Only needed for explicit range reads."}}},
              {"sections",
               {{"type", "array"},
                {"description",
                 "Explicit line ranges to read (alternative to relying on intent matching)."},
                {"items", {{"oneOf", {range, single}}}}}}}},
            {"required", {"path", "intent"}}};
}

ToolResult ReadFileTool::execute(json args, const CancelFlag& cancel) const {
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string())
        return err(ToolError::invalid_input("missing 'path' field"));
    if (!args.contains("intent") || !args["intent"].is_string())
        return err(ToolError::invalid_input("missing 'intent' field"));
    const std::string path_arg = args["path"].get<std::string>();
    const std::string intent = args["intent"].get<std::string>();
    // A range is read as its card shows it: a value of another kind (10.5, "10", true) is
    // refused, never taken as no range at all.
    for (const char* key : {"offset", "limit"})
        if (auto it = args.find(key); it != args.end() && !it->is_null() && !int_arg(args, key))
            return err(ToolError::invalid_input(
                fmt::format("'{}' must be a whole number; it is {}", key,
                            it->dump(-1, ' ', false, json::error_handler_t::replace))));
    auto offset = int_arg(args, "offset");
    auto limit = int_arg(args, "limit");
    // Lines count from 1; an offset of 0 is the start too, as "from the start" reads. Below that
    // names no line, and is not read as the first.
    if (offset && *offset == 0) offset = 1;
    for (const auto& [key, v] : {std::pair{"offset", offset}, std::pair{"limit", limit}})
        if (v && *v < 1)
            return err(ToolError::invalid_input(
                fmt::format("'{}' must be at least {}; it is {}", key,
                            std::string_view(key) == "offset" ? 0 : 1, *v)));
    if (limit && !offset) offset = 1;
    if (offset && !limit) limit = DEFAULT_RANGE_LIMIT;
    const json* sections_arg = args.contains("sections") ? &args["sections"] : nullptr;

    const fs::path path = resolve_target(path_arg);
    const std::string shown = path.string();
    const bool pdf = is_pdf_path(path_arg);
    if (auto closed = check_read_path(path, shown); !closed) return err(closed.error());

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return err(
            ToolError::execution("failed to read file '" + shown + "': " + sys_error(errno)));
    // Devices, FIFOs and folders are refused before anything is read: their size says nothing.
    if (!S_ISREG(st.st_mode))
        return err(ToolError::execution("'" + shown + "' is not a regular file (" +
                                        platform::file_kind_name(st.st_mode) + ")"));
    const std::uint64_t limit_bytes = pdf ? PDF_SIZE_LIMIT : TEXT_SIZE_LIMIT;
    auto too_large = [&](std::uint64_t size) {
        return fmt::format(
            "Error: File '{}' is {} bytes (limit: {} MB). This file is too large to read with "
            "read_file. Use grep to search for specific content instead.",
            shown, size, limit_bytes / 1048576);
    };
    if (static_cast<std::uint64_t>(st.st_size) > limit_bytes) return too_large(st.st_size);

    std::string text;
    if (pdf) {
        // Judged by the opened file as text is: a link swapped in after the path's check, or
        // another name of a guarded file, is refused before a byte of it is decoded.
        auto t = extract_pdf(path, cancel, guarded_read(shown));
        if (!t) return err(t.error());
        text = std::move(*t);
    } else {
        auto t = platform::read_regular_file(path, limit_bytes, &cancel, guarded_read(shown));
        if (!t) {
            const auto& f = t.error();
            using Kind = platform::ReadFailure::Kind;
            if (f.kind == Kind::Refused) return err(ToolError::permission_denied(f.reason));
            // A file that grew past the limit while it was read.
            if (f.kind == Kind::TooLarge) return too_large(limit_bytes + 1);
            if (f.kind == Kind::Os)
                return err(
                    ToolError::execution("failed to read file '" + shown + "': " + f.reason));
            return err(ToolError::execution(f.describe(shown)));
        }
        if (!fst::is_valid_utf8(*t))
            return err(ToolError::execution("failed to read file '" + shown +
                                            "': stream did not contain valid UTF-8"));
        text = std::move(*t);
    }
    // What the answer read is what it knows: after its own command changed the file, its later
    // calls are judged against this read.
    if (const auto& batch = platform::current_batch()) batch->read(path);
    // The outline is made from these bytes, the ones read through the checked descriptor: the
    // file is not opened by name again.
    std::string read_bytes = pdf ? std::string() : text;
    // Every answer below (lines, counts, the intent's scores and previews) is made from the
    // model's view of the file.
    text = model_view(std::move(text), &cancel);
    if (cancel.is_cancelled()) return err(ToolError::execution("cancelled"));
    const Lines lines = fst::split_lines(text);

    // Sections and a range given are what is read, whatever the intent says: the card shows
    // them, and the user judges the read by them.
    if (sections_arg) {
        auto ranges = validate_sections(*sections_arg, lines.size());
        if (!ranges)
            return err(ToolError::invalid_input("invalid sections parameter: " + ranges.error()));
        return sections_read(shown, lines, *ranges);
    }
    if (offset) return range_read(lines, *offset, *limit);
    if (is_whole_file_intent(intent)) {
        if (lines.size() <= WHOLE_FILE_MAX_LINES) return whole_file_read(shown, lines, "offset");
        if (!pdf) (void)fst::structure_of_text(shown, read_bytes, &cancel);
        return whole_file_read(shown, lines, "sections parameter");
    }

    std::vector<Section> sections;
    if (pdf) {
        sections = page_sections(text);
    } else if (auto s = fst::structure_of_text(shown, read_bytes, &cancel)) {
        sections = std::move(s->sections);
        // The outline is made from the file itself: its names are scored as the model sees them.
        for (auto& section : sections) section.name = model_view(std::move(section.name));
    }
    return intent_read(shown, lines, text, sections, intent);
}

Effect ReadFileTool::effect(const nlohmann::json& args) const {
    auto path = effect_string_arg(args, "path");
    // A call that names no file reads nothing (the tool refuses it), but cannot say so.
    if (path.empty()) return Effect::unknown_effect();
    Effect e = Effect::reading(path);
    e.programs.push_back(kSelfProgram);  // a PDF's text is read by a capped decoder
    return e;
}

}  // namespace zv::tools
