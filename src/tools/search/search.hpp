// Intent search for read_file: whole-file intents, the tokenizer, a BM25 index, ranking of a
// file's sections against the intent, PDF pages as sections and the file-type tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/search/section.hpp"

namespace zv::tools {

struct SearchConfig {
    double header_weight = 3.0;
    double body_weight = 1.0;
    std::size_t max_results = 5;
    std::size_t preview_lines = 5;
    double min_score = 0.3;
};

struct SearchHit {
    std::vector<std::string> matched_terms;
    std::size_t section_index = 0;
    double score = 0;
    std::size_t start_line = 0;
    std::size_t end_line = 0;
};

struct SearchOutcome {
    std::vector<SearchHit> hits;
    std::vector<std::string> matched_terms;
    std::size_t omitted = 0;
    bool low_confidence = true;
};

class Bm25Index {
  public:
    static Bm25Index build(const std::vector<std::vector<std::string>>& docs);
    // `doc` must be below the number of documents.
    double score(const std::string& term, std::size_t doc) const;
    std::size_t size() const { return lengths_.size(); }

  private:
    std::vector<std::size_t> lengths_;
    std::vector<std::unordered_map<std::string, std::size_t>> counts_;
    std::unordered_map<std::string, std::size_t> doc_freq_;
    double avg_len_ = 1.0;
};

bool is_whole_file_intent(std::string_view intent);
std::vector<std::string> tokenize(std::string_view text);
SearchOutcome search_sections(std::string_view intent, const std::vector<Section>& sections,
                              std::string_view content, const SearchConfig& config = {});
std::vector<Section> page_sections(std::string_view text);
bool is_pdf_path(std::string_view path);

}  // namespace zv::tools
