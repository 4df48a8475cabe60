// Start-up of the interactive application: state and terminal, the channels, the session
// database and session, the providers and the engine with its tools, the saved sign-in, the
// engine's thread with its watcher, the result pruner, and the state seeded for the first frame.
#include <fmt/format.h>

#include <random>

#include "app/app.hpp"
#include "app/engine_task.hpp"
#include "app/mcp_start.hpp"
#include "app/session_db.hpp"
#include "app/signin_restore.hpp"
#include "config/locations.hpp"
#include "config/program_secrets.hpp"
#include "context/daily_scheduler.hpp"
#include "core/background.hpp"
#include "core/engine.hpp"
#include "llm/factory.hpp"
#include "mcp/pool.hpp"
#include "persistence/actor.hpp"
#include "persistence/journal.hpp"
#include "platform/paths.hpp"
#include "platform/proxy_route.hpp"
#include "runtime/log.hpp"
#include "runtime/pool.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/effect_args.hpp"
#include "tools/files/leftovers.hpp"
#include "tools/registry.hpp"
#include "tui/output.hpp"
#include "tui/terminal.hpp"
#include "types/agent_results.hpp"
#include "types/context_ref.hpp"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

std::uint64_t random_seed() {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

// The mention picker's root: the resumed session's first scope folder, else the state's own
// first scope folder, else the current folder. Nothing when that is not a directory.
std::optional<fs::path> mention_root(const OpenedSession& session, const app_state::ReadyState& r) {
    fs::path root;
    if (!session.scope_paths.empty()) {
        root = session.scope_paths.front();
    } else if (!r.scope.empty()) {
        root = r.scope.front();
    } else {
        std::error_code ec;
        root = fs::current_path(ec);
        if (ec) return std::nullopt;
    }
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) return std::nullopt;
    return root;
}

// What the start did with the turns an earlier run showed but could not save.
std::string journal_filed_text(const persistence::JournalFiled& f, const fs::path& journal) {
    std::string text;
    if (f.turns_stored > 0)
        text =
            fmt::format("{} turn(s) that an earlier run showed but could not save are saved now.",
                        f.turns_stored);
    if (f.left > 0)
        text += fmt::format(
            "{}Turns that an earlier run could not save are still kept in {} ({}); "
            "the next start saves them.",
            text.empty() ? "" : " ", journal.string(), f.why);
    return text;
}

}  // namespace

Result<std::unique_ptr<App>, std::string> App::create(config::Config config, bool resume,
                                                      AppOptions options) {
    // Done already when `main` started it; again for those who start the App themselves.
    config.choose_key();
    config::know_program_secrets(config);
    platform::use_configured_proxy({config.proxy_url, config.no_proxy});
    const auto now = std::chrono::steady_clock::now();
    auto app = std::make_unique<App>();
    app->state = app_state::AppState::initial(now, random_seed());

    // The terminal comes first: when its size cannot be read nothing else is started.
    std::unique_ptr<tui::TerminalBackend> term = std::move(options.terminal);
    if (!term) term = std::make_unique<tui::PosixTerminal>();
    auto size = term->size();
    if (!size) return err(size.error());
    app->state.screen_width = size->cols;
    app->state.screen_height = size->rows;
    app->terminal = std::move(term);

    // The command channel (32) and the event channel (256) are the record's own; the engine gets
    // the other ends, the interface keeps its handles.

    if (config.primary_models.empty()) config.primary_models.push_back(llm::kDefaultModel);
    const std::string model = config.primary_models.front();

    // Session database and session.
    const fs::path db_path = options.database_path ? *options.database_path : session_db_path();
    migrate_legacy_database(config.data_dir / "sessions.db", db_path);
    // Turns an earlier run showed but could not save wait in the journal; the store files them
    // before it serves anything, and what it did is said below.
    std::error_code journal_error;
    const bool journal_left =
        fs::exists(fs::symlink_status(persistence::journal_path(db_path), journal_error));
    auto [journal_filed, journal_filed_rx] = reply_channel<persistence::JournalFiled>();
    persistence::ActorOptions persist_options;
    persist_options.on_journal_filed =
        [tx = std::make_shared<ReplySender<persistence::JournalFiled>>(std::move(journal_filed))](
            const persistence::JournalFiled& f) { tx->send(f); };
    auto persistence = persistence::start_persistence(db_path, std::move(persist_options));
    app->persist_actor = std::make_unique<persistence::PersistActor>(std::move(persistence.actor));
    app->persist_tx = persistence.tx;
    // Only the newest part of a long session is read now; the rest when it is shown.
    OpenedSession session =
        open_session(persistence.tx, config, resume, kPersistReplyTimeout, kResumedTurns);
    restore_transcript(app->state, session, now);
    // A database that cannot be used is said in the transcript, not only counted: at once when
    // opening failed already, else when the page check after the first frame finds damage.
    app->persist_path = db_path;
    app->persist_failure = std::move(persistence.open_failure);
    show_persist_failure(*app, now);
    app->session_id = session.id;
    // Said once the store has filed them, which may be after the first frame.
    if (journal_left) {
        app->journal_notice = [rx = std::make_shared<ReplyReceiver<persistence::JournalFiled>>(
                                   std::move(journal_filed_rx)),
                               journal = persistence::journal_path(db_path)](
                                  App& a, app_state::Instant at) {
            auto* r = a.state.as<app_state::ReadyState>();
            if (!r || !rx->settled()) return false;
            if (auto filed = rx->recv_for(std::chrono::milliseconds(0));
                filed && (filed->turns_stored > 0 || filed->left > 0))
                app_state::add_cell(r->transcript, a.state.ids, at, types::MessageRole::System,
                                    journal_filed_text(*filed, journal));
            return true;
        };
        if (app->journal_notice(*app, now)) app->journal_notice = nullptr;
    }
    // A configuration that cannot be read is said at once, with its file, line and key.
    if (auto* r = app->state.as<app_state::ReadyState>()) {
        for (const auto& notice : config.load_notices)
            app_state::add_cell(r->transcript, app->state.ids, now, types::MessageRole::System,
                                notice);
        // An own file with a second name makes some commands asked: said once, with the fix.
        if (auto notice = tools::own_file_second_name())
            app_state::add_cell(r->transcript, app->state.ids, now, types::MessageRole::System,
                                "⚠ " + *notice);
    }

    // Temporary files of writes killed half-way in an earlier run are removed, off the loop.
    std::error_code cwd_error;
    if (auto root = fs::current_path(cwd_error); !cwd_error)
        (void)BlockingPool::shared().submit([root] { tools::remove_write_leftovers(root); });

    // MCP servers (started after the first frame), providers, the result store and the engine.
    // The pool exists whether or not a server connects: servers start after the first frame, and
    // `/mcp register` adds one to a session that began with none, so every later use finds it.
    app->mcp_pool = std::make_shared<mcp::McpPool>();
    Channel<mcp::McpServerReady> mcp_ready;
    // Tools for agents run from the interface: the built-in set (with a plan of their own), and
    // the MCP proxies the engine adds.
    app->agent_tools = std::make_shared<tools::SharedToolRegistry>();
    app->agent_tools->registry =
        tools::builtin_tools(std::make_shared<tools::ActivePlan>(), &config);
    app->agent_results = std::make_shared<types::SharedAgentResults>();
    core::EngineSetup setup;
    setup.op_rx = app->op_tx;
    setup.event_tx = app->event_rx;
    setup.provider = llm::create_provider(config);
    const bool offline = setup.provider && setup.provider->name() == "echo";
    setup.model = model;
    setup.max_tokens = config.max_tokens;
    setup.persist_tx = persistence.tx;
    setup.save_journal = persistence::journal_path(db_path);
    app->lost_turns = std::make_shared<persistence::LostTurns>();
    setup.lost_turns = app->lost_turns;
    setup.session_id = session.id;
    setup.new_session = std::move(session.new_row);
    setup.hook_commands = config.hook_commands;
    setup.mcp_servers = config.mcp_servers;
    setup.provider_name = config.provider;
    setup.api_key = config.api_key;
    setup.base_url = config.base_url;
    setup.context_window_override = config.context_window_override;
    setup.models = config.primary_models;
    setup.secondary_model = config.secondary_model;
    setup.secondary_provider = llm::create_secondary_provider(config);
    // The first stored folder that still exists (the rest are checked by the engine).
    for (const auto& p : session.scope_paths)
        if (auto real = core::resolve_scope_folder(p)) {
            setup.workspace = *real;
            break;
        }
    setup.config = config;
    setup.mcp_pool = app->mcp_pool;
    if (!config::test_isolation())
        if (auto path = config::default_config_path()) setup.config_path = *path;
    setup.agent_tools = app->agent_tools;
    setup.mcp_ready = mcp_ready;
    setup.agent_results = app->agent_results;
    auto engine = std::make_unique<core::Engine>(std::move(setup));

    // The saved sign-in; without one nothing is sent.
    restore_saved_sign_in(config.auth);

    // The engine prepared for the session, then its tools.
    // The model gets the whole conversation, as stored: a long one is read when the first
    // command comes, not before the first frame.
    if (session.older_turns)
        engine->restore_history_later(session.max_seq);
    else if (!session.turns.empty())
        engine->restore_history(std::move(session.turns));
    if (!session.scope_paths.empty()) engine->restore_scope(session.scope_paths);
    engine->set_prompt_extra(config.system_prompt);
    engine->set_compaction_config(config.context_compact_threshold, config.context_young_rounds);
    engine->register_governance_tools();
    engine->register_wait_tool();
    // The agents: one tool per built-in agent and agent file, and the two result tools.
    engine->register_agent_tools();
    engine->register_agent_cache_tools();
    engine->refresh_known_tool_names();

    // The daily profile and long-term-memory synthesis.
    app->scheduler = context::start_profile_pipeline(config, app->persist_tx);

    // The engine's thread, its watcher and the pruner.
    std::shared_ptr<core::Engine> running_engine = std::move(engine);
    auto task = start_engine_task([running_engine]() { running_engine->run(); }, app->event_rx);
    running_engine.reset();
    app->engine_thread = std::move(task.thread);
    app->engine_watcher = std::move(task.watcher);
    app->engine_ended = std::move(task.ended);
    app->result_pruner = start_result_pruner(app->agent_results);

    // The first screen: the model names and the mention candidates.
    if (auto* r = app->state.as<app_state::ReadyState>()) {
        r->primary_model = model;
        r->model = model;
        r->startup_label = config.provider;
        r->models = config.primary_models;
        r->secondary_model = config.secondary_model;
        r->offline = offline;
        // A mistyped provider is said on the screen, not read as a missing key.
        if (offline && llm::unknown_provider_notice(config)) {
            r->offline_reason = fmt::format("unknown provider '{}'", config.provider);
            app_state::add_cell(
                r->transcript, app->state.ids, now, types::MessageRole::System,
                fmt::format("Unknown provider '{}' (known: {}). Until `provider` (or "
                            "ZORVINTA_PROVIDER) names one of them, the offline echo answers.",
                            config.provider, llm::kKnownProviders));
        }
        if (auto notice = llm::route_notice(config))
            app_state::add_cell(r->transcript, app->state.ids, now, types::MessageRole::System,
                                *notice);
        if (auto notice = llm::base_url_notice(config))
            app_state::add_cell(r->transcript, app->state.ids, now, types::MessageRole::System,
                                *notice);
        // Every request the proxy would carry is refused; said once here rather than learnt
        // from the first failed request.
        if (auto why = llm::proxy_problem(config))
            app_state::add_cell(
                r->transcript, app->state.ids, now, types::MessageRole::System,
                fmt::format("The proxy cannot be used: {}. Every request it would carry is "
                            "refused, and none goes around it. Set proxy_url (or "
                            "ZORVINTA_PROXY_URL) to an http://, https://, socks4://, socks4a://, "
                            "socks5:// or socks5h:// address, or remove it.",
                            *why));
        if (config.secondary_provider)
            if (auto notice = llm::base_url_notice(config, llm::Service::Second))
                app_state::add_cell(r->transcript, app->state.ids, now, types::MessageRole::System,
                                    *notice);
        if (auto notice = llm::secondary_key_notice(config)) {
            auto text = *notice;
            text[0] = 'T';
            app_state::add_cell(r->transcript, app->state.ids, now, types::MessageRole::System,
                                std::move(text));
        }
        if (auto root = mention_root(session, *r)) {
            auto entries = types::collect_mention_entries(*root, types::kMentionDepthLimit);
            if (!entries.empty()) r->mention_entries = std::move(entries);
        }
    }

    app->after_first_frame = [app = app.get(), servers = config.mcp_servers, mcp_ready] {
        // The page check reads the whole file: it waits until the first frame is on the screen.
        if (app->persist_tx) app->persist_tx->send(persistence::msg::CheckPages{});
        app->mcp_starter = register_mcp_servers(app->mcp_pool, servers, mcp_ready);
    };

    // What loading the configuration ran into was logged as warnings, which the log forwards to
    // the interface's error log; posting them again would show each twice.

    app->config = std::move(config);
    return app;
}

}  // namespace zv::app
