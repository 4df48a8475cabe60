// The journal of unsaved turns: what the store had not acknowledged when the program quit (a lock
// held by another program, a full disk) is written to a private file beside the database, and
// the next start files it into the store first, in order, before anything else is served.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "persistence/records.hpp"
#include "runtime/result.hpp"

namespace zv::persistence {

class Store;

// A session's row as the journal keeps it (the fields of msg::CreateSession, without replies).
struct JournalSession {
    std::string id;
    std::optional<std::string> workspace_path;
    std::string model;
    std::string provider;
    std::optional<std::string> project_id;
    std::string session_type = "normal";
};
using JournalItem = std::variant<TurnRecord, JournalSession>;

// The journal that belongs to the database at `db_path`.
std::filesystem::path journal_path(const std::filesystem::path& db_path);

// Appends `items`, in order, after whatever the journal already holds, and syncs it to the disk
// before returning; only under the journal's lock, waited for a few seconds. The error text when
// it could not be written (the lock not had among the reasons): nothing of them was written.
Status<std::string> write_journal(const std::filesystem::path& path,
                                  const std::vector<JournalItem>& items);

// What tells an item from every other in a journal: its kind and id.
std::string journal_key(const JournalItem& item);

// Takes the items with these keys out of the journal (they were stored after all), under its
// lock; a journal left empty is removed. Items of other keys, another program's among them, stay.
Status<std::string> forget_journal_items(const std::filesystem::path& path,
                                         const std::set<std::string>& keys);

// The items the journal holds, in order (none when there is no journal); lines that cannot be
// read (a torn last line) are skipped.
std::vector<JournalItem> read_journal(const std::filesystem::path& path);
// How many turns it holds, read a line at a time.
std::size_t count_journal_turns(const std::filesystem::path& path);
// Why the journal could not take items now (a folder where it stands, a folder that cannot be
// written, a lock it cannot have: held by another program, or no file of ours in its place), or
// nothing when it can.
std::optional<std::string> journal_unwritable(const std::filesystem::path& path);

// What the end of a program could not keep: turns neither saved nor journaled, and why. The
// engine fills it as it ends; the program says it after the terminal is restored.
struct LostTurns {
    std::size_t count = 0;
    std::string why;
};

struct JournalFiled {
    std::size_t filed = 0;         // stored now, or found already stored
    std::size_t turns_stored = 0;  // the turns among them the store did not hold before
    std::size_t left = 0;          // kept in the journal for the next start
    std::string why;               // why the first of those left was refused
};
// Files the journal's items into `store` in order. An item the store already holds counts as
// filed; the first refusal stops, and what is left stays in the journal. A journal filed whole
// is removed. It runs under the journal's lock, so a program appending meanwhile loses nothing;
// when another program holds the lock, the journal waits for the next start.
JournalFiled file_journal(Store& store, const std::filesystem::path& path);

}  // namespace zv::persistence
