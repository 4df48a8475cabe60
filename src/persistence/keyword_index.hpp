// The keyword index over memory summaries: an FTS5 trigram table kept in step with `memories` by
// triggers, keyed by memory id (a side table gives each id a stable row number, since the rowids of
// `memories` may change), and an index for the domain query. Readers of this schema version that do
// not know them read the file as before. The index only narrows the candidates; the LIKE test
// decides, so both ways of searching give the same rows in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "persistence/records.hpp"
#include "persistence/sqlite.hpp"
#include "runtime/result.hpp"

namespace zv::persistence {

// Creates the tables and triggers when missing (cheap: no row is read). Must run after the
// migrations, which rebuild `memories`.
Status<std::string> ensure_keyword_index(Db& db);

class KeywordIndex {
  public:
    // Looks at what the file holds: whether the index exists, and whether every memory is in it.
    explicit KeywordIndex(Db& db);

    // Whether searches may use the index now.
    bool ready() const { return ready_; }
    // Work left for the one-time fill (it runs between commands, a chunk at a time).
    bool pending() const { return usable_ && !ready_; }
    // One chunk of the fill, in one transaction; the domain index comes first.
    void fill_step(std::int64_t rows = 4000);
    // The whole fill at once (benchmarks and tests).
    void fill_all();

  private:
    Db& db_;
    bool usable_ = false;
    bool ready_ = false;
    bool domain_index_done_ = false;
    std::int64_t cursor_ = 0;  // memories.rowid up to which the fill has looked
};

// The keyword query: memories whose summary contains any keyword (LIKE with "%", "_" and "\"
// taken literally), not archived, filtered by scope and project, highest ref_count first, then
// most recently used, then by id (descending). With `use_index` (and keywords of at least three
// characters each) the FTS table narrows the candidates first.
Result<std::vector<MemoryRecord>> search_by_keywords(Db& db,
                                                     const std::vector<std::string>& keywords,
                                                     std::int64_t limit,
                                                     const std::optional<std::string>& scope,
                                                     const std::optional<std::string>& project_id,
                                                     bool use_index);

}  // namespace zv::persistence
