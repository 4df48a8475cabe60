// A persistence actor on a real SQLite file in a temporary folder, with short-hand for queries.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "persistence/actor.hpp"
#include "persistence/messages.hpp"
#include "persistence/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace zv::persistence::test {

using namespace std::chrono_literals;

class ActorTest : public ::testing::Test {
  protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    std::filesystem::path db_path() const { return dir_ / "memory/sessions.db"; }

    void start(ActorOptions opt = {}) {
        p_ = std::make_unique<Persistence>(start_persistence(db_path(), opt));
        ask(msg::GetSessionTitle{"", {}});  // the file exists and is migrated from here on
    }
    // Closes the inbox and waits until everything queued has been served.
    void stop() {
        if (!p_) return;
        p_->tx.close();
        p_->actor.join();
        p_.reset();
    }
    const PersistTx& tx() const { return p_->tx; }
    void send(PersistMsg m) { ASSERT_TRUE(tx().send(std::move(m))); }

    // A query whose reply must come; the bound only keeps a broken actor from hanging the test.
    template <class Cmd>
    reply_t<Cmd> ask(Cmd cmd) {
        auto r = persistence::ask(tx(), std::move(cmd), 30s);
        if (!r) throw std::runtime_error("no reply from the persistence actor");
        return std::move(*r);
    }

    // Returns once every command sent so far has been served.
    void sync() {
        if (p_) ask(msg::GetSessionTitle{"", {}});
    }

    // A second connection on the same file, for looking at rows directly (after a sync).
    std::unique_ptr<Db> raw() {
        sync();
        auto db = Db::open(db_path().string());
        if (!db) throw std::runtime_error(db.error());
        (*db)->exec("PRAGMA busy_timeout=5000");
        return std::move(*db);
    }
    std::string scalar(const std::string& sql) {
        auto db = raw();
        auto st = db->prepare(sql);
        if (!st) throw std::runtime_error(st.error());
        if (st->step() != Stmt::Step::Row) return "<none>";
        auto r = st->row();
        auto v = r.opt_text(0);
        if (r.ok()) return v.value_or("<null>");
        RowReader r2 = st->row();
        return std::to_string(r2.i64(0));
    }

    void create_session(const std::string& id, std::optional<std::string> project = {}) {
        send(msg::CreateSession{id, "/work", "m", "p", std::move(project), "normal"});
    }
    void save_turn(const std::string& session, int seq, const std::string& role,
                   const std::string& content) {
        send(msg::SaveTurn{TurnRecord::make(session, seq, role, content)});
    }

    zv::test::TempDir dir_;
    std::unique_ptr<Persistence> p_;
};

}  // namespace zv::persistence::test
