// Outlines a source file with its tree-sitter grammar and one fixed query per language, and the
// shared parser pool those parses run on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/result.hpp"
#include "tools/search/search.hpp"
#include "tools/search/section.hpp"
#include "tools/search/source_language.hpp"

struct TSLanguage;

namespace zv::tools::file_structure {

// The grammar of a language; the error names Language::Other.
Result<const TSLanguage*, std::string> grammar_for(std::optional<SourceLanguage> language);

// The structure query of a language (TypeScript and Tsx share one).
std::string_view structure_query(SourceLanguage language);

// Sections of `text` with end lines assigned, or an error text for the caller to log before it
// falls back to the line heuristic. No matches is an empty list, not an error.
// A raised `cancel` ends the parse and the query early with the error "cancelled".
Result<std::vector<Section>, std::string> extract_with_treesitter(
    std::string_view text, std::optional<SourceLanguage> language,
    const CancelFlag* cancel = nullptr);

// Sections found by an arbitrary query (the capture names of the structure queries apply, with
// #eq?, #match? and #any-of? and their #not- forms evaluated); no Imports section, end lines
// assigned. Exposed so the predicate handling can be exercised with queries of its own.
Result<std::vector<Section>, std::string> extract_with_query(std::string_view text,
                                                             SourceLanguage language,
                                                             std::string_view query);

// True when a line, trimmed, begins with "use ", "import ", "#include", "extern crate" or "from ".
bool has_import_lines(const std::vector<std::string_view>& lines);

}  // namespace zv::tools::file_structure
