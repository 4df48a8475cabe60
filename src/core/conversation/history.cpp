// History upkeep for the turn loops.
#include "core/conversation/history.hpp"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "runtime/ascii_text.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/log.hpp"

namespace zv::core {

namespace {

// More than 8 lines (8 line breaks or more), found without reading past the eighth break: the
// text minor GC shortened reads as 7 lines, so checking it again costs next to nothing.
bool longer_than_eight_lines(std::string_view text) {
    // A text of 8 lines without a final line break has 7 breaks and passes as short; with a final
    // break it has 8 and counts as long. For an empty text the loop is not entered, so memchr
    // never sees a null pointer.
    const char* p = text.data();
    const char* const end = p + text.size();
    for (int breaks = 0; p < end; ++p) {
        p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!p) return false;
        if (++breaks == 8) return true;
    }
    return false;
}

std::unordered_set<std::string> tool_call_ids(const std::vector<llm::ChatMessage>& history) {
    std::unordered_set<std::string> ids;
    for (const auto& m : history)
        if (m.role == llm::ChatRole::Assistant && m.tool_calls)
            for (const auto& c : *m.tool_calls) ids.insert(c.id);
    return ids;
}

bool carries_call(const llm::ChatMessage& m, const std::string& id) {
    if (!m.tool_calls) return false;
    for (const auto& c : *m.tool_calls)
        if (c.id == id) return true;
    return false;
}

// Whether some tool result may lack its call. A result almost always follows the message that
// carries its call with only other results and notices between, so that message is looked at
// first; only a result not found there needs the table of every call.
bool may_have_orphans(const std::vector<llm::ChatMessage>& history) {
    const llm::ChatMessage* calls = nullptr;  // the latest assistant message with calls
    for (const auto& m : history) {
        if (m.role == llm::ChatRole::Assistant && m.tool_calls) calls = &m;
        if (m.role != llm::ChatRole::Tool) continue;
        // True is a suspicion, not a finding: a result whose call sits in an earlier assistant
        // message also lands here, and drop_orphan_tool_results then settles it with the full set
        // of ids.
        if (!m.tool_call_id || !calls || !carries_call(*calls, *m.tool_call_id)) return true;
    }
    return false;
}

void log_orphans(std::size_t removed) {
    if (removed)
        zv::log::get("zorvinta_core::engine")
            .info("Engine: removed {} orphaned tool result(s)", removed);
}

}  // namespace

// Keeps the first and last three lines with one marker line between them, 7 lines in all. Of 10
// lines, 1 to 3 and 8 to 10 stay and the marker says 4 truncated.
std::string elide_middle_lines(std::string_view text) {
    if (!longer_than_eight_lines(text)) return std::string(text);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    // The first three lines end at the third break; the last three begin after the third break
    // from the end.
    std::size_t head = 0;
    for (int i = 0; i < 3; ++i) head = text.find('\n', i ? head + 1 : 0);
    std::size_t tail = text.size();
    // With at least 8 breaks in the text neither search can fail, and the two kept parts cannot
    // overlap. A break at the very end counts as the first one found, so the last kept line is
    // then empty.
    for (int i = 0; i < 3; ++i) tail = text.rfind('\n', tail - 1);
    std::string out;
    // The marker takes 28 characters besides its number, and a 64-bit count has at most 20 digits.
    out.reserve(head + (text.size() - tail) + 48);
    out.append(text.substr(0, head));
    out.append("\n... [truncated ");
    out.append(std::to_string(lines - 6));
    out.append(" lines] ...\n");
    out.append(text.substr(tail + 1));
    return out;
}

// Leaves the newest 2 * young_rounds messages alone: with 20 messages and 3 rounds, indices 0 to
// 13 are looked at. The early return also keeps the subtraction below from wrapping round.
void run_minor_gc(std::vector<llm::ChatMessage>& history, std::uint64_t young_rounds) {
    auto k = 2 * young_rounds;
    if (k >= history.size()) return;
    for (std::size_t i = 0; i < history.size() - k; ++i)
        if (history[i].role == llm::ChatRole::Tool && longer_than_eight_lines(history[i].content))
            history[i].content = elide_middle_lines(history[i].content);
}

// Same rule as above, but changes go through edit. The length is tested first, so edit is not
// called for messages that stay the same.
void run_minor_gc(ChatHistory& history, std::uint64_t young_rounds) {
    auto k = 2 * young_rounds;
    if (k >= history.size()) return;
    for (std::size_t i = 0; i < history.size() - k; ++i)
        if (history[i].role == llm::ChatRole::Tool && longer_than_eight_lines(history[i].content))
            history.edit(i, [](llm::ChatMessage& m) { m.content = elide_middle_lines(m.content); });
}

std::size_t drop_orphan_tool_results(std::vector<llm::ChatMessage>& history) {
    if (!may_have_orphans(history)) return 0;
    auto ids = tool_call_ids(history);
    // A result without an id is dropped too, as nothing could tie it to a call. The set covers the
    // whole history and ignores order.
    auto removed = std::erase_if(history, [&](const llm::ChatMessage& m) {
        return m.role == llm::ChatRole::Tool && (!m.tool_call_id || !ids.count(*m.tool_call_id));
    });
    log_orphans(removed);
    return removed;
}

std::size_t drop_orphan_tool_results(ChatHistory& history) {
    if (!may_have_orphans(history)) return 0;
    auto ids = tool_call_ids(history);
    auto removed = history.erase_if([&](const llm::ChatMessage& m) {
        return m.role == llm::ChatRole::Tool && (!m.tool_call_id || !ids.count(*m.tool_call_id));
    });
    log_orphans(removed);
    return removed;
}

namespace {

void append_entries(std::string& out, const std::vector<SummaryFragment>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& f = list[i];
        std::string kw = "[";
        for (std::size_t k = 0; k < f.keywords.size(); ++k) {
            if (k) kw += ", ";
            // Written as JSON, so a quote inside a keyword is escaped and cannot blur the list for
            // the model.
            kw += nlohmann::json(f.keywords[k]).dump();
        }
        kw += "]";
        out += "  [" + std::to_string(i) +
               "] domain=" + std::string(context::domain_display(f.domain)) + " keywords=" + kw +
               "\n    " + f.summary + "\n";
    }
}

}  // namespace

std::string build_gc_prompt(const std::vector<SummaryFragment>* existing,
                            const std::vector<SummaryFragment>& recent) {
    std::string out;
    if (existing && !existing->empty()) {
        out += "## Existing GC memory (persisted from prior compactions):\n";
        append_entries(out, *existing);
        out += "\n";
    }
    out += "## Recent turn summaries (to be merged):\n";
    if (recent.empty())
        out += "  (none)\n";
    else
        append_entries(out, recent);
    return out;
}

// Reads a reply leniently: an element needs just a string "domain", an unknown domain becomes
// Knowledge, and a missing confidence becomes 0.5. A reply that yields no element is kept whole as
// one fragment rather than lost, so callers must sort out failure texts themselves.
std::vector<SummaryFragment> parse_compaction_fragments(std::string_view reply) {
    std::string_view body = reply;
    if (reply.starts_with("```json") && reply.size() >= 10 && reply.ends_with("```"))
        body = reply.substr(7, reply.size() - 10);
    else if (reply.starts_with("```") && reply.size() > 5 && reply.ends_with("```"))
        body = reply.substr(3, reply.size() - 6);
    std::string text(trim_ascii(body));

    std::vector<SummaryFragment> out;
    auto j = zv::parse_json_bounded<nlohmann::json>(text);
    if (!j.is_discarded() && j.is_array()) {
        for (const auto& e : j) {
            if (!e.is_object()) continue;
            auto d = e.find("domain");
            if (d == e.end() || !d->is_string()) continue;
            SummaryFragment f;
            f.domain = context::parse_domain_name(d->get<std::string>())
                           .value_or(context::Domain::Knowledge);
            auto c = e.find("confidence");
            f.confidence = c != e.end() && c->is_number() ? c->get<float>() : 0.5f;
            auto k = e.find("keywords");
            if (k != e.end() && k->is_array())
                for (const auto& w : *k)
                    if (w.is_string()) f.keywords.push_back(w.get<std::string>());
            auto s = e.find("summary");
            if (s != e.end() && s->is_string()) f.summary = s->get<std::string>();
            out.push_back(std::move(f));
        }
        // An array without a usable element, "[]" included, falls through to the plain-text path
        // below.
        if (!out.empty()) return out;
    }
    // Taken from the reply, not from the unfenced body, so code fences stay in a fragment made
    // from plain text.
    std::string whole(trim_ascii(reply));
    if (whole.empty() || whole == "[compression failed]" || whole == "[compression unavailable]")
        return {};
    out.push_back({whole, {}, 0.0f, context::Domain::Knowledge});
    return out;
}

// Picks what may go without splitting a round or leaving fewer than the newest keep messages. It
// changes nothing itself; apply_gc_cut does the removal. An empty cut means that there is nothing
// to compress.
GcCut plan_major_gc(const std::vector<llm::ChatMessage>& history, std::size_t keep,
                    std::optional<std::size_t> running_prompt) {
    GcCut cut;
    if (history.size() <= keep) return cut;
    const std::size_t old = history.size() - keep;  // the first kept message may be no later
    using llm::ChatRole;
    if (running_prompt && *running_prompt < history.size() && *running_prompt < old) {
        // Inside the running turn: everything before its prompt, and whole rounds after it. A
        // round begins where no tool result continues the previous one.
        const std::size_t p = *running_prompt;
        cut.before_end = p;
        // With 30 messages, keep 6 and the prompt at 10, b starts at 24. If 24 and 23 are tool
        // results and 22 is the assistant message that called them, b stops at 22: messages 0 to 9
        // and 11 to 21 go, and the prompt stays.
        std::size_t b = old;
        while (b > p + 1 && history[b].role == ChatRole::Tool) --b;
        if (b > p + 1) {
            cut.inner_begin = p + 1;
            cut.inner_end = b;
        }
        return cut;
    }
    // Before the running turn: up to the latest user message that leaves the young ones.
    std::size_t b = old;
    while (b > 0 && history[b].role != ChatRole::User) --b;
    // The kept history then begins with a user message. With 20 messages, keep 6 and user messages
    // at 12 and 16, the search goes from 14 back to 12 and messages 0 to 11 go. Without such a
    // message b is 0 and nothing is removed.
    cut.before_end = b;
    return cut;
}

std::vector<llm::ChatMessage> apply_gc_cut(std::vector<llm::ChatMessage>& history,
                                           const GcCut& cut) {
    std::vector<llm::ChatMessage> removed;
    removed.reserve(cut.removed());
    for (std::size_t i = 0; i < cut.before_end; ++i) removed.push_back(std::move(history[i]));
    for (std::size_t i = cut.inner_begin; i < cut.inner_end; ++i)
        removed.push_back(std::move(history[i]));
    // The later range is erased first; erasing the front first would shift the inner indices.
    history.erase(history.begin() + static_cast<std::ptrdiff_t>(cut.inner_begin),
                  history.begin() + static_cast<std::ptrdiff_t>(cut.inner_end));
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(cut.before_end));
    return removed;
}

std::size_t apply_gc_cut(ChatHistory& history, const GcCut& cut) {
    const auto before = history.size();
    // Inner range first here as well, for the same reason.
    history.erase(cut.inner_begin, cut.inner_end);
    history.erase(0, cut.before_end);
    return before - history.size();
}

// Writes role and content, so tool calls carried by a message do not appear. The limit is in bytes
// and applies to each message's content.
std::string transcript_lines(const llm::ChatMessage* begin, const llm::ChatMessage* end,
                             std::size_t limit) {
    std::string out;
    for (auto* m = begin; m != end; ++m) {
        if (m != begin) out += "\n\n";
        out += "[";
        out += llm::role_name(m->role);
        out += "] ";
        const auto& c = m->content;
        if (c.size() <= limit) {
            out += c;
            continue;
        }
        // Steps back over UTF-8 continuation bytes so that no character is cut in two. If a
        // three-byte character starts at 499 and the limit is 500, n becomes 499. Reading c[n] is
        // in range because the content is longer than the limit.
        std::size_t n = limit;
        while (n > 0 && (static_cast<unsigned char>(c[n]) & 0xC0) == 0x80) --n;
        out.append(c, 0, n);
        out += "... (" + std::to_string(c.size()) + " chars)";
    }
    return out;
}

}  // namespace zv::core
