// Building and reading the model tables.
#include "llm/model_tables.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "runtime/json_bounded.hpp"
#include "runtime/log.hpp"

namespace zv::llm {

// Answers how large a model's context window is and what the model costs, from two embedded JSON
// documents. Each table is built once, on the first call of its public function at the end, and
// only read after that. A lookup goes from exact key to loose match to fixed guesses by name, so
// it returns a window even when a document could not be parsed. The two tables are separate and
// treat bad entries and unknown models differently.
extern const std::string_view kModelsContextWindowsJson;
extern const std::string_view kModelsPricingJson;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Cuts at the last slash, so "a/b/c" gives "c"; a key without one is returned whole.
std::string_view after_slash(std::string_view key) {
    auto slash = key.rfind('/');
    return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// The key that a model names loosely: the one whose name after "/" is the model, else the
// shortest key containing it; ties go to the first in sorted order. `keys` is sorted. An empty
// model names nothing.
template <class Keys, class KeyOf>
std::optional<std::size_t> fuzzy_index(const Keys& keys, std::string_view model, KeyOf key_of) {
    // Without this an empty model would be found in every key and yield the shortest one.
    if (model.empty()) return std::nullopt;
    std::optional<std::size_t> best;
    // This pass covers all keys before any partial match is considered. With "openai/gpt-4o" and
    // "openai/gpt-4o-mini", "gpt-4o" is settled here, while "gpt-4" goes to the second pass and
    // takes the first key, 13 characters against 18.
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (after_slash(key_of(keys[i])) == model) return i;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::string_view k = key_of(keys[i]);
        if (!contains(k, model)) continue;
        if (!best || k.size() < key_of(keys[*best]).size()) best = i;
    }
    return best;
}

std::optional<std::uint64_t> as_u64(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

ContextWindowTable ContextWindowTable::build(std::string_view document) {
    ContextWindowTable t;
    auto& log = zv::log::get("zorvinta_core");
    nlohmann::json doc;
    try {
        // A parse failure is logged and leaves the table empty, so lookup falls through to its
        // fixed values.
        doc = nlohmann::json::parse(document);
    } catch (const nlohmann::json::exception& e) {
        log.error("Failed to parse models_context_windows.json: {}", e.what());
        return t;
    }
    if (doc.is_object() && doc.contains("models") && doc["models"].is_object()) {
        // Entries whose value is not a non-negative integer are left out. Keys that differ only in
        // case become one, the later replacing the earlier.
        for (const auto& [key, value] : doc["models"].items())
            if (auto n = as_u64(value)) t.map_[lower(key)] = *n;
    }
    // fuzzy_index needs this sorted copy: it settles ties between equally short keys by their
    // order.
    t.sorted_.assign(t.map_.begin(), t.map_.end());
    std::sort(t.sorted_.begin(), t.sorted_.end());
    log.info("Loaded {} model context windows from OpenRouter manifest", t.map_.size());
    return t;
}

std::uint64_t ContextWindowTable::lookup(std::string_view provider, std::string_view model) const {
    const std::string m = lower(model);
    // The provider's own key is tried before the bare model. A model that already carries a
    // prefix, such as "openai/gpt-4o" under "openrouter", misses here and can match on the next
    // line.
    if (auto it = map_.find(lower(provider) + "/" + m); it != map_.end()) return it->second;
    if (auto it = map_.find(m); it != map_.end()) return it->second;
    auto& log = zv::log::get("zorvinta_core");
    if (auto i =
            fuzzy_index(sorted_, m, [](const auto& e) -> std::string_view { return e.first; })) {
        log.debug("Fuzzy context-window match: model={} \xE2\x86\x92 key={} \xE2\x86\x92 {}", model,
                  sorted_[*i].first, sorted_[*i].second);
        return sorted_[*i].second;
    }
    log.debug("No OpenRouter match for provider={} model={}, using heuristic fallback", provider,
              model);
    if (provider == "deepseek") return 64000;
    if (provider == "anthropic") return 200000;
    // These are substring tests and the first hit wins, so changing their order changes the result
    // for names that hold several of the marks.
    if (contains(m, "o1") || contains(m, "o3") || contains(m, "o4") || contains(m, "o-mini"))
        return 200000;
    if (contains(m, "gpt-4")) return 128000;
    if (contains(m, "gpt-3.5")) return 16000;
    return 128000;
}

PricingTable PricingTable::build(std::string_view context_document,
                                 std::string_view pricing_document) {
    PricingTable t;
    // Any failure yields an empty object without a log line. Empty prices leave the models
    // unpriced; empty windows leave the table empty, since its entries come from the windows
    // document alone.
    auto models_of = [](std::string_view text) -> nlohmann::json {
        try {
            auto doc = zv::parse_json_bounded_or_throw(text, "the model table");
            if (doc.is_object() && doc.contains("models") && doc["models"].is_object())
                return doc["models"];
        } catch (const std::exception&) {
        }
        return nlohmann::json::object();
    };
    const auto windows = models_of(context_document);
    const auto prices = models_of(pricing_document);
    std::size_t priced = 0;
    for (const auto& [key, value] : windows.items()) {
        ModelMetadata md;
        // Unlike ContextWindowTable, a model with an unusable window is kept, at 131072, so that
        // its price can still be found.
        md.context_window = as_u64(value).value_or(131072);
        if (auto it = prices.find(key); it != prices.end() && it->is_object()) {
            auto p = it->find("pricing");
            if (p != it->end() && p->is_object()) {
                auto prompt = p->find("prompt");
                auto completion = p->find("completion");
                // A price counts only when both figures are JSON numbers; one given as a string
                // leaves the model unpriced. The cache price is optional.
                if (prompt != p->end() && prompt->is_number() && completion != p->end() &&
                    completion->is_number()) {
                    ModelPricing mp;
                    mp.prompt = prompt->get<double>();
                    mp.completion = completion->get<double>();
                    auto read = p->find("input_cache_read");
                    if (read != p->end() && read->is_number())
                        mp.input_cache_read = read->get<double>();
                    md.pricing = mp;
                    ++priced;
                }
            }
        }
        // map_ keeps the key as written and sorted_lower_ pairs its lower-case form with it. Both
        // are filled together, which is why map_.at in lookup finds every key it is given.
        t.map_[key] = md;
        t.sorted_lower_.emplace_back(lower(key), key);
    }
    std::sort(t.sorted_lower_.begin(), t.sorted_lower_.end());
    zv::log::get("zorvinta_core::pricing")
        .info("pricing: loaded {} models, {} with pricing", t.map_.size(), priced);
    return t;
}

ModelMetadata PricingTable::lookup(std::string_view model) const {
    if (auto it = map_.find(std::string(model)); it != map_.end()) return it->second;
    const std::string m = lower(model);
    // Keys equal but for case lie next to each other, ordered by original spelling, and the first
    // one wins.
    for (const auto& [low, key] : sorted_lower_)
        if (low == m) return map_.at(key);
    if (auto i = fuzzy_index(sorted_lower_, m,
                             [](const auto& e) -> std::string_view { return e.first; }))
        return map_.at(sorted_lower_[*i].second);

    // No price is set on this path, only a guessed window. The guesses are separate from those in
    // ContextWindowTable::lookup: an unrecognised model gets 131072 here and 128000 there, so a
    // change to one list does not reach the other.
    ModelMetadata md;
    if (contains(m, "claude") || contains(m, "anthropic")) {
        md.context_window = 200000;
    } else if (contains(m, "deepseek")) {
        md.context_window = 64000;
    } else if (contains(m, "gpt-5") || contains(m, "o3") || contains(m, "o4")) {
        md.context_window = 200000;
    } else if (contains(m, "gpt-4")) {
        md.context_window = 128000;
    } else if (contains(m, "gpt-3.5")) {
        md.context_window = 16000;
    } else if (contains(m, "gemini")) {
        md.context_window = 1000000;
    } else {
        md.context_window = 131072;
    }
    return md;
}

std::uint64_t context_window_for(std::string_view provider, std::string_view model) {
    // The language runs this initialisation once even when several threads make the first call
    // together; that call pays for the parsing.
    static const ContextWindowTable table = ContextWindowTable::build(kModelsContextWindowsJson);
    return table.lookup(provider, model);
}

ModelMetadata model_metadata(std::string_view model) {
    static const PricingTable table =
        PricingTable::build(kModelsContextWindowsJson, kModelsPricingJson);
    return table.lookup(model);
}

}  // namespace zv::llm
