// Small helpers shared by the store's handler files: one-statement runs, row collection and the
// memory row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "persistence/records.hpp"
#include "persistence/sqlite.hpp"
#include "runtime/result.hpp"

namespace zv::persistence {

inline constexpr const char* kLogTarget = "zorvinta_persistence::actor";

// Prepares (from the cache), binds ?1.. in order and runs one statement.
template <class... A>
Status<std::string> run_sql(Db& db, std::string_view sql, const A&... args) {
    auto st = db.prepare(sql);
    if (!st) return err(st.error());
    return st->bind_all(args...).run();
}

// Reads every row with `read` (RowReader& → T); rows that do not read are skipped. A failing
// step is the query's failure, with the database's text: never a short list taken for a whole one.
template <class T, class F>
Result<std::vector<T>, std::string> collect_rows(Stmt& st, F&& read, std::size_t expected = 0) {
    std::vector<T> out;
    out.reserve(expected);
    for (;;) {
        switch (st.step()) {
            case Stmt::Step::Row: {
                RowReader r = st.row();
                T v = read(r);
                if (r.ok()) out.push_back(std::move(v));
                break;
            }
            case Stmt::Step::Done:
                return out;
            case Stmt::Step::Error:
                return err(st.error().empty() ? std::string("step failed") : st.error());
        }
    }
}

// A memory row of the columns id, domain, memory_type, summary, freshness, ref_count and
// session_id, its relevance the base one of its reference count.
MemoryRecord read_memory_row(RowReader& r);

// Escapes a text for LIKE … ESCAPE '\'.
inline std::string like_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace zv::persistence
