// Value-set names, scope-folder encoding and remote-URL cleaning for the stored records.
#include "persistence/records.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "persistence/timestamp.hpp"
#include "runtime/json_bounded.hpp"

namespace zv::persistence {
namespace {

// The order of names must match the enumerators of Domain: domain_name uses the enum value as an
// index and parse_named casts the index back. An entry moved or inserted on one side only would
// silently give stored names another meaning. The two tables below depend on their enums in the
// same way.
constexpr std::array<std::string_view, 6> kDomains = {"Architecture", "Debugging", "Coding",
                                                      "Ops",          "Knowledge", "Daily"};
constexpr std::array<std::string_view, 5> kMemoryTypes = {"Decision", "Preference", "UserProfile",
                                                          "General", "HistorySummary"};
constexpr std::array<std::string_view, 4> kFreshness = {"Fresh", "Aging", "Stale", "Archived"};

// The index of the first equal name becomes the enum value, so "Ops" matches at index 3 and yields
// Domain::Ops. Empty or unknown text falls through to the fallback instead of failing.
template <class E, std::size_t N>
E parse_named(const std::array<std::string_view, N>& names, std::string_view s, E fallback) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == s) return static_cast<E>(i);
    return fallback;
}

}  // namespace

std::string_view domain_name(Domain d) {
    // The index is not range-checked, so d must be one of the declared enumerators.
    return kDomains[static_cast<std::size_t>(d)];
}
std::string_view memory_type_name(MemoryType t) {
    return kMemoryTypes[static_cast<std::size_t>(t)];
}
std::string_view freshness_name(Freshness f) {
    return kFreshness[static_cast<std::size_t>(f)];
}
Domain parse_domain(std::string_view s) {
    return parse_named(kDomains, s, Domain::Coding);
}
MemoryType parse_memory_type(std::string_view s) {
    return parse_named(kMemoryTypes, s, MemoryType::General);
}
Freshness parse_freshness(std::string_view s) {
    return parse_named(kFreshness, s, Freshness::Fresh);
}

// The caller chooses seq, and it must be unused within the session because the turns table is
// UNIQUE(session_id, seq).
TurnRecord TurnRecord::make(std::string session_id, std::int32_t seq, std::string role,
                            std::string content, std::optional<std::string> tool_calls,
                            std::optional<std::string> tool_results,
                            std::optional<std::string> domain) {
    TurnRecord t;
    t.id = new_uuid();
    t.session_id = std::move(session_id);
    t.seq = seq;
    t.role = std::move(role);
    t.content = std::move(content);
    t.tool_calls = std::move(tool_calls);
    t.tool_results = std::move(tool_results);
    t.created_at = now_timestamp();
    t.domain = std::move(domain);
    return t;
}

std::optional<std::string> encode_scope_paths(const std::vector<std::string>& paths) {
    if (paths.empty()) return std::nullopt;
    if (paths.size() == 1) return paths.front();
    try {
        return nlohmann::json(paths).dump();
    } catch (const nlohmann::json::exception&) {
        // Paths that are not valid UTF-8 cannot be written as JSON.
        std::string joined;
        for (const auto& p : paths) {
            if (!joined.empty()) joined += ',';
            joined += p;
        }
        return joined;
    }
}

std::vector<std::string> parse_scope_paths(const std::optional<std::string>& stored) {
    if (!stored) return {};
    const std::string& s = *stored;
    auto first = s.find_first_not_of(" \t\r\n");
    // Blank text gives npos, so that test must come before the indexing.
    if (first != std::string::npos && s[first] == '[') {
        auto j = zv::parse_json_bounded<nlohmann::json>(s);
        if (j.is_array()) {
            std::vector<std::string> out;
            bool all_text = true;
            for (const auto& e : j) {
                if (!e.is_string()) {
                    all_text = false;
                    break;
                }
                out.push_back(e.get<std::string>());
            }
            // One element that is not a string rejects the whole array, so ["a", 1] comes back as
            // a single raw path. An empty array passes and gives no paths.
            if (all_text) return out;
        }
    }
    return {s};
}

std::string strip_url_credentials(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    auto authority_start = scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_start);
    // With npos left in place, the last substr below would throw; the text's size makes it append
    // nothing.
    if (authority_end == std::string_view::npos) authority_end = url.size();
    auto authority = url.substr(authority_start, authority_end - authority_start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, authority_start));
    out += authority.substr(at + 1);
    out += url.substr(authority_end);
    return out;
}

Result<std::int64_t> prune_cutoff_ms(std::int64_t now_ms, std::int64_t count,
                                     std::int64_t unit_ms) {
    if (count <= 0) return err(std::string("the age must be a positive number"));
    // Dividing first detects overflow without causing it, and testing unit_ms before that avoids
    // division by zero. With a unit of 86400000, the largest accepted count is 106751991167.
    if (unit_ms <= 0 || count > std::numeric_limits<std::int64_t>::max() / unit_ms)
        return err(std::string("the age is too large"));
    // For example, now 1000 with 2 units of 300 gives 400, while now 500 would give -100 and is
    // raised to 0.
    const std::int64_t age = count * unit_ms;
    // An age reaching back before 1970 keeps every event: nothing is that old.
    return now_ms - age < 0 ? std::int64_t{0} : now_ms - age;
}

}  // namespace zv::persistence
