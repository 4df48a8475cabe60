// The journal of unsaved turns: one JSON object per line, written with the private-file helpers
// and read back through the bounded reader, filed by the store at the next start.
#include "persistence/journal.hpp"

#include <spdlog/logger.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "persistence/store.hpp"
#include "persistence/store_util.hpp"
#include "platform/private_files.hpp"
#include "platform/regular_file.hpp"
#include "runtime/log.hpp"

namespace zv::persistence {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The journal is the program's own file; one larger than this is not read (it is left alone).
constexpr std::size_t kJournalLimit = 512 * 1024 * 1024;

json optional_text(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

std::optional<std::string> text_or_none(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

std::string line_of(const JournalItem& item) {
    json j;
    if (auto* t = std::get_if<TurnRecord>(&item)) {
        j = {{"type", "turn"},
             {"id", t->id},
             {"session_id", t->session_id},
             {"seq", t->seq},
             {"role", t->role},
             {"content", t->content},
             {"tool_calls", optional_text(t->tool_calls)},
             {"tool_results", optional_text(t->tool_results)},
             {"usage_json", optional_text(t->usage_json)},
             {"created_at", t->created_at},
             {"domain", optional_text(t->domain)}};
    } else {
        const auto& s = std::get<JournalSession>(item);
        j = {{"type", "session"},
             {"id", s.id},
             {"workspace_path", optional_text(s.workspace_path)},
             {"model", s.model},
             {"provider", s.provider},
             {"project_id", optional_text(s.project_id)},
             {"session_type", s.session_type}};
    }
    // Invalid UTF-8 in a turn is replaced, as the store itself does when it saves one.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<JournalItem> item_of(std::string_view line) {
    try {
        auto j = json::parse(line);
        auto type = j.at("type").get<std::string>();
        if (type == "turn") {
            TurnRecord t;
            t.id = j.at("id").get<std::string>();
            t.session_id = j.at("session_id").get<std::string>();
            t.seq = j.at("seq").get<std::int32_t>();
            t.role = j.at("role").get<std::string>();
            t.content = j.at("content").get<std::string>();
            t.tool_calls = text_or_none(j, "tool_calls");
            t.tool_results = text_or_none(j, "tool_results");
            t.usage_json = text_or_none(j, "usage_json");
            t.created_at = j.at("created_at").get<std::string>();
            t.domain = text_or_none(j, "domain");
            return t;
        }
        if (type == "session") {
            JournalSession s;
            s.id = j.at("id").get<std::string>();
            s.workspace_path = text_or_none(j, "workspace_path");
            s.model = j.at("model").get<std::string>();
            s.provider = j.at("provider").get<std::string>();
            s.project_id = text_or_none(j, "project_id");
            s.session_type = j.at("session_type").get<std::string>();
            return s;
        }
    } catch (const json::exception&) {
    }
    return std::nullopt;
}

struct Line {
    std::string text;
    std::optional<JournalItem> item;
};

// The journal's lines; nothing when there is none. A journal that cannot be read is said once.
std::optional<std::vector<Line>> journal_lines(const fs::path& path) {
    platform::ReadOptions opts;
    opts.no_follow = true;
    auto text = platform::read_regular_file(path, kJournalLimit, nullptr, opts);
    if (!text) {
        const auto& f = text.error();
        if (!(f.kind == platform::ReadFailure::Kind::Os && f.error_number == ENOENT))
            zv::log::get(kLogTarget)
                .error("PersistActor: the journal of unsaved turns cannot be read: {}",
                       f.describe(path.string()));
        return std::nullopt;
    }
    std::vector<Line> out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        out.push_back(Line{std::string(line) + "\n", item_of(line)});
    }
    return out;
}

// Stores one item; nothing when it is stored (or already was), else the store's reason.
std::optional<std::string> file_item(Store& store, const JournalItem& item) {
    std::optional<std::string> why;
    if (auto* t = std::get_if<TurnRecord>(&item)) {
        auto [failed, failed_rx] = reply_channel<std::string>();
        msg::SaveTurn m{*t, {}, std::move(failed)};
        store.handle(m);
        why = failed_rx.recv_for(std::chrono::milliseconds(0));
        if (why && why->find("UNIQUE constraint failed: turns.id") != std::string::npos)
            why.reset();
    } else {
        const auto& s = std::get<JournalSession>(item);
        auto [failed, failed_rx] = reply_channel<std::string>();
        msg::CreateSession m{s.id,         s.workspace_path, s.model, s.provider,
                             s.project_id, s.session_type,   {},      std::move(failed)};
        store.handle(m);
        why = failed_rx.recv_for(std::chrono::milliseconds(0));
        if (why && why->find("UNIQUE constraint failed: sessions.id") != std::string::npos)
            why.reset();
    }
    return why;
}

// A refusal that may pass (a lock, a full disk): the item waits for the next start. Any other (a
// turn whose session the store does not hold) would refuse it at every start and hold back all
// behind it: it is dropped, and said.
bool may_pass(const std::string& why) {
    for (const char* passing : {"locked", "busy", "disk is full", "No space", "disk I/O",
                                "readonly", "unable to open", "has stopped"})
        if (why.find(passing) != std::string::npos) return true;
    return false;
}

}  // namespace

fs::path journal_path(const fs::path& db_path) {
    return db_path.parent_path() / "unsaved-turns.jsonl";
}

Status<std::string> write_journal(const fs::path& path, const std::vector<JournalItem>& items) {
    std::string text;
    for (const auto& item : items) text += line_of(item);
    if (auto ec = platform::append_private_file(path, text))
        return err(path.string() + ": " + ec.message());
    return ok();
}

std::vector<JournalItem> read_journal(const fs::path& path) {
    std::vector<JournalItem> out;
    if (auto lines = journal_lines(path))
        for (auto& l : *lines)
            if (l.item) out.push_back(std::move(*l.item));
    return out;
}

JournalFiled file_journal(Store& store, const fs::path& path) {
    JournalFiled out;
    auto lines = journal_lines(path);
    if (!lines) return out;
    auto& log = zv::log::get(kLogTarget);
    std::size_t k = 0;
    for (; k < lines->size(); ++k) {
        const auto& l = (*lines)[k];
        if (!l.item) {
            log.warn(
                "PersistActor: a line of the journal of unsaved turns cannot be read; "
                "skipped");
            continue;
        }
        if (auto why = file_item(store, *l.item)) {
            if (!may_pass(*why)) {
                log.error(
                    "PersistActor: an item of the journal of unsaved turns was refused and "
                    "is dropped: {}",
                    *why);
                continue;
            }
            out.why = *why;
            break;
        }
        ++out.filed;
    }
    if (k == lines->size()) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec)
            log.error("PersistActor: the journal of unsaved turns was filed but not removed: {}",
                      ec.message());
        log.info("PersistActor: {} item(s) of the journal of unsaved turns filed", out.filed);
        return out;
    }
    std::string rest;
    for (std::size_t i = k; i < lines->size(); ++i) rest += (*lines)[i].text;
    out.left = lines->size() - k;
    if (auto ec = platform::replace_private_file(path, rest))
        log.error("PersistActor: the journal of unsaved turns cannot be rewritten: {}",
                  ec.message());
    log.warn(
        "PersistActor: {} item(s) of the journal of unsaved turns filed, {} kept for the next "
        "start: {}",
        out.filed, out.left, out.why);
    return out;
}

}  // namespace zv::persistence
