// Assembly of the memory block under the domain's token budget.
#include "context/memory_context.hpp"

#include <algorithm>

#include "context/keywords.hpp"

namespace zv::context {

// Builds the memory text for a prompt together with the counts that describe it.
// build_memory_context writes a header, the fragments of the current domain, the project memories
// in the order given, and last the numbered user preferences. The domain's budget stops only the
// project memories: the header counts against it, while fragments and preferences are added
// whatever their size. Budget and reported sizes share the unit of estimate_context_tokens.
// Nothing is kept between calls, so a result depends on the arguments alone.
std::uint64_t memory_token_budget(Domain d) {
    switch (d) {
        case Domain::Architecture:
            return 1300;
        case Domain::Debugging:
            return 1000;
        case Domain::Coding:
            return 800;
        case Domain::Ops:
            return 500;
        case Domain::Knowledge:
            return 300;
        case Domain::Daily:
            return 0;
    }
    return 0;
}

// Continuation bytes are passed over, so a multi-byte character counts once whatever its length.
// Six ASCII characters and two Chinese ones give 6 / 4 = 1 plus 2 / 1.5 = 1, together 2.
std::uint64_t estimate_context_tokens(std::string_view text) {
    std::uint64_t ascii = 0, other = 0;
    for (unsigned char c : text) {
        if (c < 0x80)
            ++ascii;
        else if ((c & 0xC0) != 0x80)
            ++other;
    }
    return ascii / 4 + static_cast<std::uint64_t>(static_cast<double>(other) / 1.5);
}

std::string format_memory_line(const persistence::MemoryRecord& m) {
    std::string_view tag;
    switch (m.memory_type) {
        case persistence::MemoryType::Decision:
            tag = "[Decision]";
            break;
        case persistence::MemoryType::Preference:
            tag = "[Preference]";
            break;
        case persistence::MemoryType::UserProfile:
            tag = "[Profile]";
            break;
        case persistence::MemoryType::General:
            tag = "[General]";
            break;
        case persistence::MemoryType::HistorySummary:
            tag = "[History]";
            break;
    }
    std::string out = "- ";
    out += tag;
    if (m.session_id) out += " (session: \"" + *m.session_id + "\")";
    out += " ";
    out += m.summary;
    return out;
}

PreferencesSection build_preferences_section(const std::vector<persistence::MemoryRecord>& user) {
    // Pointers into the caller's list let the sort reorder entries without copying records or
    // touching the input. UserProfile records are left out of this section.
    std::vector<const persistence::MemoryRecord*> kept;
    for (const auto& m : user)
        if (m.memory_type != persistence::MemoryType::UserProfile) kept.push_back(&m);
    if (kept.empty()) return {};
    // Memories of equal relevance keep the caller's order, so the same input gives the same
    // numbering.
    std::stable_sort(kept.begin(), kept.end(),
                     [](auto* a, auto* b) { return a->relevance > b->relevance; });
    PreferencesSection out;
    int n = 0;
    for (auto* m : kept) {
        std::string s;
        if (char_count(m->summary) <= 120) {
            s = m->summary;
        } else {
            std::size_t cut = std::min<std::size_t>(120, m->summary.size());
            while (cut > 0 && (static_cast<unsigned char>(m->summary[cut]) & 0xC0) == 0x80) --cut;
            s = m->summary.substr(0, cut) + "\u2026";
        }
        out.text += std::to_string(++n) + ". " + s + "\n";
    }
    out.tokens = estimate_context_tokens(out.text);
    return out;
}

MemoryContext build_memory_context(const std::vector<persistence::MemoryRecord>& project,
                                   const std::vector<persistence::MemoryRecord>& user,
                                   const std::vector<SummaryFragment>* fragments, Domain domain,
                                   bool did_switch) {
    MemoryContext out;
    out.did_switch = did_switch;
    out.domain = domain;
    std::vector<const SummaryFragment*> current;
    if (fragments)
        for (const auto& f : *fragments)
            if (f.domain == domain) current.push_back(&f);
    // The domain and the switch flag are set before this return, so a result with empty text still
    // carries them.
    if (project.empty() && user.empty() && current.empty()) return out;

    std::string header = "## Context Memory (" + std::string(domain_display(domain)) + " mode)\n\n";
    if (did_switch)
        header +=
            "\u26a0\ufe0f Domain switched \u2014 context from the previous domain may not "
            "directly apply.\n\n";
    header +=
        "The following memories from past sessions may help you answer more consistently:\n\n";
    // Starting from the header's cost leaves project lines only the rest of the budget. With a
    // budget of 0, as for Daily, the first line already exceeds it.
    std::uint64_t used = estimate_context_tokens(header);
    auto budget = memory_token_budget(domain);

    std::string body;
    for (auto* f : current) {
        body += "- [Current] [History] \u2014 " + f->summary + "\n";
        out.gc_keywords.insert(out.gc_keywords.end(), f->keywords.begin(), f->keywords.end());
    }
    std::uint64_t placed = 0;
    for (const auto& m : project) {
        auto line = format_memory_line(m);
        used += estimate_context_tokens(line);
        // The first line that does not fit ends the list, even if a later one is shorter. At 480
        // of 500 used, a line of 30 gives 510 and stops the loop.
        if (used > budget) break;
        body += line + "\n";
        ++placed;
    }
    auto prefs = build_preferences_section(user);
    if (!prefs.text.empty()) body += "\n## Your Long-Term Preferences\n\n" + prefs.text + "\n";
    if (placed + current.size() + user.size() > 0) out.text = header + body;

    out.memory_count = placed + current.size();
    out.estimated_tokens = estimate_context_tokens(out.text);
    out.user_memory_count = user.size();
    out.user_section_tokens = prefs.tokens;
    // These counts cover every memory passed in, including project memories the budget kept out of
    // the text. The enum value is the array index, so it must stay below 4.
    for (const auto* list : {&project, &user})
        for (const auto& m : *list) ++out.freshness_counts[static_cast<std::size_t>(m.freshness)];
    return out;
}

}  // namespace zv::context
