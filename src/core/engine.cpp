// The engine record's construction, event delivery, usage accounting and the operation loop with
// the conversation commands.
#include "core/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "agent/tool_proxy.hpp"
#include "config/embedding.hpp"
#include "core/agents/dispatcher.hpp"
#include "core/background.hpp"
#include "core/conversation/history.hpp"
#include "core/engine_log.hpp"
#include "core/event_recorder.hpp"
#include "core/model_info.hpp"
#include "core/prompts.hpp"
#include "core/turn/offered_tools.hpp"
#include "core/turn/shell_approval.hpp"
#include "hooks/hooks.hpp"
#include "persistence/journal.hpp"
#include "platform/git_command.hpp"
#include "platform/page_reads_only.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "runtime/log.hpp"
#include "runtime/thread_name.hpp"
#include "runtime/utf8.hpp"
#include "skills/tools.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/files/checkpoint.hpp"
#include "tools/files/file_backup.hpp"
#include "tools/paths.hpp"
#include "types/agent_results.hpp"
#include "types/debug.hpp"

namespace zv::core {

namespace {

// How long saving a turn may take before the engine stops waiting for its stored number.
constexpr std::chrono::milliseconds kStoredSeqWait{250};
// How often the loop looks for the store's answer about a turn it holds.
constexpr std::chrono::milliseconds kSaveAnswerPoll{50};
// How long the end of the run waits for each turn still to be saved.
constexpr std::chrono::milliseconds kLastSaveWait{3000};
// How long the try before the quit question may hold the loop.
constexpr std::chrono::milliseconds kSaveNowWait{3000};

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string_view scenario_name(UsageScenario s) {
    switch (s) {
        case UsageScenario::MainChat:
            return "main_chat";
        case UsageScenario::SubAgent:
            return "sub_agent";
        case UsageScenario::Classifier:
            return "classifier";
        case UsageScenario::Compression:
            return "compression";
        case UsageScenario::WebSummary:
            return "web_summary";
        case UsageScenario::ProjectIntro:
            return "project_intro";
    }
    return "main_chat";
}

Engine::Engine(EngineSetup s)
    : op_rx(std::move(s.op_rx)),
      event_tx(std::move(s.event_tx)),
      persist_tx(std::move(s.persist_tx)),
      save_journal(std::move(s.save_journal)),
      lost_turns(std::move(s.lost_turns)),
      provider(std::move(s.provider)),
      provider_name(std::move(s.provider_name)),
      api_key(std::move(s.api_key)),
      base_url(std::move(s.base_url)),
      model(std::move(s.model)),
      models(std::move(s.models)),
      secondary_model(std::move(s.secondary_model)),
      max_tokens(s.max_tokens),
      classifier(secondary_model.value_or(model), s.timings.classifier_timeout,
                 std::move(s.secondary_provider)),
      session_id(std::move(s.session_id)),
      hook_commands(std::move(s.hook_commands)),
      mcp_servers(std::move(s.mcp_servers)),
      mcp_pool(std::move(s.mcp_pool)),
      config_path(std::move(s.config_path)),
      agent_tools(std::move(s.agent_tools)),
      mcp_ready(std::move(s.mcp_ready)),
      timings(s.timings) {
    subagent_provider_factory = s.subagent_provider_factory;
    if (!subagent_provider_factory)
        subagent_provider_factory = [](const ProviderSettings& p) { return subagent_provider(p); };
    agent_spawner = [](Engine& e, const types::op::SpawnAgent& sp, bool is_governance) {
        e.handle_spawn_agent(sp.result_num, sp.name, sp.input, is_governance, sp.judged);
    };
    governance_agent_registrar = [](Engine& e, const std::string& name, bool) {
        if (!e.agents_dir) return;
        if (auto def = agent::AgentManager(*e.agents_dir, false).load(name); def && *def) {
            e.tool_registry.register_tool(agent::agent_tool_proxies(std::move(**def)));
            e.refresh_known_tool_names();
        }
    };
    secondary_provider_name = s.config.secondary_provider;
    secondary_api_key = s.config.secondary_api_key;
    secondary_base_url = s.config.secondary_base_url;
    proxy_url = s.config.proxy_url;
    no_proxy = s.config.no_proxy;
    auto home = platform::profile_dir();
    // The program's own folders, where writes pass the scope check; never its configuration
    // or sign-in files (see protected_files).
    auto app_data = config::default_data_dir();
    if (app_data.is_absolute()) whitelisted_dirs.push_back(app_data);
    if (home) {
        whitelisted_dirs.push_back(*home / ".zorvinta");
        protected_files = own_configuration_files();
    }
    context_window = s.context_window_override ? *s.context_window_override
                                               : context_window_for(provider_name, model);
    std::error_code ec;
    auto cwd = s.workspace ? *s.workspace : std::filesystem::current_path(ec);
    scope_folders.push_back(cwd);
    tool_registry =
        s.registry ? std::move(*s.registry) : tools::builtin_tools(active_plan, &s.config);
    skill_store.emplace(skills::default_skill_store(cwd));
    skills::register_skill_tools(tool_registry, *skill_store);
    personas_folder = personas_dir();
    {
        std::error_code dir_ec;
        std::filesystem::create_directories(personas_folder, dir_ec);
    }
    data_dir = s.config.data_dir;
    agents_dir = s.agents_dir ? s.agents_dir
                 : home       ? std::optional(*home / ".zorvinta" / "agents")
                              : std::nullopt;
    // The agents folder is the program's own wherever it is set: the scope lets its
    // definitions be written (asked for, as the assistant's own files are).
    if (agents_dir) whitelisted_dirs.push_back(*agents_dir);
    agent_results = s.agent_results ? std::move(s.agent_results)
                                    : std::make_shared<types::SharedAgentResults>();
    point_plan_file_at_session();
    memory_enabled = persist_tx.has_value();
    if (config::embedding_actor_wanted(s.config.embedding, persist_tx.has_value()))
        embedding_actor =
            context::EmbeddingActor::spawn(*persist_tx, s.config.embedding, timings.embedding,
                                           {s.config.proxy_url, s.config.no_proxy});
    op_rx.add_waker(wake_);
    self_op_tx.add_waker(wake_);
    mcp_ready.add_waker(wake_);
    mcp_done_.add_waker(wake_);
    side_done_.add_waker(wake_);
    background = std::make_shared<EngineBackground>(tool_registry, &s.config);
    refresh_known_tool_names();
    // Installed whenever there is a database: without it `/events` would have nothing to show.
    if (persist_tx)
        event_recorder = std::make_unique<EventRecorder>(*persist_tx, session_id.value_or(""));
    if (s.new_session && persist_tx) unsaved_turns_.push_back(std::move(*s.new_session));
    // The interface owns the terminal: the shell tool must not prompt on it.
    install_shell_approval_asker();
}

Engine::~Engine() {
    stop_side_calls();
    side_done_.remove_waker(wake_.get());
    stop_agents();
    embedding_actor.reset();
    op_rx.remove_waker(wake_.get());
    self_op_tx.remove_waker(wake_.get());
    mcp_ready.remove_waker(wake_.get());
    mcp_done_.remove_waker(wake_.get());
    hand_over_mcp_jobs();
    tool_runs_.shutdown(timings.tool_shutdown_wait, timings.tool_finish_wait);
    pump_thread_.stop();
    // The checkpoint context holds a persistence sender: the actor must be able to end.
    if (persist_tx) tools::reset_checkpoint_context();
    lg().info("Engine::drop: Engine struct dropped — agent tasks aborted, event_tx will be closed");
}

// ---- Set-up ----

void Engine::set_prompt_extra(std::optional<std::string> text) {
    prompt_extra = std::move(text);
}

void Engine::set_compaction_config(double threshold, std::uint64_t young_rounds) {
    // A value that is not a number would disable compaction for good: keep the current one.
    if (std::isfinite(threshold)) context_compact_threshold = std::clamp(threshold, 0.1, 0.99);
    // A project's own file may set the young rounds, so the value is bounded above as well: a
    // huge one would keep every message whole until the provider refused the request. Fifty
    // rounds (a hundred messages) is more than any conversation that still fits a window needs.
    context_young_rounds = std::clamp<std::uint64_t>(young_rounds, 2, kMostYoungRounds);
}

void Engine::refresh_known_tool_names() {
    // Called after every model round: the list is made again only when the tools changed.
    if (known_tools_stamp == tool_registry.stamp()) return;
    known_tools_stamp = tool_registry.stamp();
    known_tool_names.clear();
    for (auto& d : tool_registry.definitions()) known_tool_names.insert(std::move(d.name));
}

std::vector<llm::ToolDefinition> Engine::governance_tool_definitions() const {
    // What the lead's rule allows some call of (reads, questions, governance's tools, writes in
    // its workspace and plans, page scripts), from what each tool declares; the tools hidden from
    // the daily list are among them.
    std::error_code ec;
    const auto base =
        scope_folders.empty() ? std::filesystem::current_path(ec) : scope_folders.front();
    std::vector<llm::ToolDefinition> out;
    std::unordered_set<std::string> seen;
    auto defs = tool_registry.definitions();
    for (auto& d : tool_registry.governance_only_definitions()) defs.push_back(std::move(d));
    for (auto& d : defs) {
        auto* tool = tool_registry.get_ref(d.name);
        if (!tool || seen.count(d.name) || !offered_to_lead(*tool, base)) continue;
        seen.insert(d.name);
        out.push_back({std::move(d.name), std::move(d.description), std::move(d.input_schema)});
    }
    return out;
}

void Engine::restore_history(std::vector<persistence::TurnRecord> turns) {
    deferred_history_.reset();
    messages.clear();
    turn_seq = 0;
    if (turns.empty()) return;
    std::vector<llm::ChatMessage> restored;
    restored.reserve(turns.size() + 1);
    restored.push_back(llm::ChatMessage::system(
        "[Resuming previous conversation. Below is the conversation history prior to this "
        "message.]"));
    std::int32_t max_seq = 0;
    for (auto& t : turns) {
        max_seq = std::max(max_seq, t.seq);
        if (t.role == "user")
            restored.push_back(llm::ChatMessage::user(std::move(t.content)));
        else if (t.role == "assistant")
            restored.push_back(llm::ChatMessage::assistant(std::move(t.content)));
    }
    messages = ChatHistory(std::move(restored));
    turn_seq = static_cast<std::uint32_t>(std::max(max_seq, 0));
}

void Engine::restore_history_later(std::int32_t last_seq) {
    messages.clear();
    turn_seq = static_cast<std::uint32_t>(std::max(last_seq, 0));
    if (session_id) deferred_history_ = DeferredHistory{*session_id, last_seq};
}

void Engine::complete_history() {
    if (!deferred_history_) return;
    auto deferred = std::move(*deferred_history_);
    deferred_history_.reset();
    // Nothing has been added to the history before the first command (only after a read that
    // timed out, which is tried again at the next one).
    if (!persist_tx || session_id != deferred.session_id) return;
    if (!messages.empty() && !deferred.timed_out) return;
    const auto started = std::chrono::steady_clock::now();
    auto [reply, answer] = reply_channel<std::vector<persistence::TurnRecord>>();
    persistence::msg::LoadTurnPage ask_texts{deferred.session_id, deferred.last_seq + 1, 0,
                                             std::move(reply)};
    ask_texts.texts_only = true;
    std::optional<std::vector<persistence::TurnRecord>> turns;
    if (persist_tx->send(persistence::PersistMsg(std::move(ask_texts))))
        turns = answer.recv_for(timings.persist_wait);
    if (!turns && !answer.settled() && persist_tx) {
        // The store is slow (a long write, a lock held elsewhere): read it at the next command.
        lg().warn("Engine: reading the resumed session's history timed out; trying again later");
        if (!deferred.timed_out)
            emit(types::ev::Notification{
                "notice",
                "The earlier turns of this session could not be read back from the "
                "database in time: the model answers without them for now."});
        deferred.timed_out = true;
        deferred_history_ = std::move(deferred);
        return;
    }
    // Only a session with stored turns leaves its history for later: none read is a failure.
    if (!turns || turns->empty()) {
        lg().warn("Engine: the resumed session's history could not be read; going on without it");
        // The screen shows the earlier turns: say that the model does not have them.
        emit(types::ev::Notification{
            "notice",
            "The earlier turns of this session could not be read back from the "
            "database: the model answers without them."});
        return;
    }
    const auto read = std::chrono::steady_clock::now();
    const auto counter = turn_seq;
    const auto count = turns->size();
    // What was said while the read waited goes after the history it follows.
    std::vector<llm::ChatMessage> since(messages.data(), messages.data() + messages.size());
    restore_history(std::move(*turns));
    for (auto& m : since) messages.push_back(std::move(m));
    turn_seq = std::max(turn_seq, counter);
    auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    lg().info("Engine: resumed history read ({} turns, {} ms; built in {} ms)", count,
              ms(read - started), ms(std::chrono::steady_clock::now() - read));
}

// ---- Events ----

namespace {
std::string* delta_text(types::EngineEvent& e) {
    if (auto* t = std::get_if<types::ev::TextDelta>(&e)) return &t->content;
    if (auto* t = std::get_if<types::ev::ThinkingDelta>(&e)) return &t->content;
    return nullptr;
}
}  // namespace

void Engine::emit(types::EngineEvent event) {
    using Clock = std::chrono::steady_clock;
    if (std::string* text = delta_text(event)) {
        if (held_delta_ && held_delta_->index() == event.index()) {
            *delta_text(*held_delta_) += *text;
        } else {
            if (held_delta_) {
                // Text and thinking keep their order: what was gathered of the other goes
                // first, waiting for room as a control event does.
                auto held = std::move(*held_delta_);
                held_delta_.reset();
                if (event_tx.try_send_keep(held) == TrySend::Full &&
                    !event_tx.send_for(std::move(held), timings.control_event_wait))
                    lg().warn("Engine: event_tx full, streamed text dropped");
                text_sent_at_ = Clock::now();
            }
            held_delta_ = std::move(event);
        }
        send_due_text();
        return;
    }
    // A call, its approval and its end are never dropped: they wait for room while the screen
    // reads (closing the channel at a quit ends the wait).
    const bool call = types::carries_call(event);
    bool control = call || types::must_deliver(event);
    if (held_delta_) {
        // Everything sent after the gathered text comes after it.
        if (event_tx.try_send_keep(*held_delta_) != TrySend::Full) {
            held_delta_.reset();
        } else if (!control) {
            // The text is kept for the next frame; the event that finds no room is the one
            // that may be lost.
            lg().warn("Engine: event_tx full, dropping event (not fatal)");
            return;
        } else {
            auto held = std::move(*held_delta_);
            held_delta_.reset();
            if (call ? !event_tx.send(std::move(held))
                     : !event_tx.send_for(std::move(held), timings.control_event_wait))
                lg().warn("Engine: event_tx full, streamed text dropped");
        }
        text_sent_at_ = Clock::now();
    }
    auto r = event_tx.try_send(control ? event : std::move(event));
    if (r == TrySend::Ok) return;
    if (r == TrySend::Closed) {
        lg().warn("Engine: event_tx closed (receiver dropped)");
        return;
    }
    // A control event is what the interface acts on (or the engine then waits for): wait for
    // room, bounded, rather than leave a turn waiting on a question nobody saw.
    if (call) {
        if (!event_tx.send(std::move(event)))
            lg().warn("Engine: event_tx closed (receiver dropped)");
        return;
    }
    if (control && event_tx.send_for(std::move(event), timings.control_event_wait)) return;
    lg().warn("Engine: event_tx full, dropping event (not fatal)");
}

void Engine::send_due_text() {
    if (!held_delta_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - text_sent_at_ < timings.text_frame) return;
    // Sent or not, the next try is a frame later: a full channel is not asked again at once.
    text_sent_at_ = now;
    if (event_tx.try_send_keep(*held_delta_) != TrySend::Full) held_delta_.reset();
}

void Engine::nap(Notify::Ticket ticket, std::chrono::steady_clock::time_point deadline) {
    if (held_delta_) deadline = std::min(deadline, text_sent_at_ + timings.text_frame);
    sleep_handing_over(*wake_, ticket, event_recorder.get(), deadline);
    send_due_text();
}

// ---- Usage ----

void Engine::record_usage(UsageScenario scenario, const std::string& model_id,
                          std::uint32_t input_tokens, std::uint32_t output_tokens,
                          std::optional<std::pair<std::string, std::uint32_t>> asked_in) {
    auto prices = model_prices(model_id);
    session_input_tokens += input_tokens;
    session_output_tokens += output_tokens;
    ++call_count;
    std::optional<double> cost;
    if (prices) {
        cost = input_tokens * prices->prompt + output_tokens * prices->completion;
        session_cost_usd += *cost;
    }
    if (!persist_tx || !(asked_in || session_id)) return;
    persistence::msg::RecordTokenUsage m;
    m.session_id = asked_in ? asked_in->first : *session_id;
    m.turn_seq = static_cast<std::int32_t>(asked_in ? asked_in->second : turn_seq);
    m.scenario = std::string(scenario_name(scenario));
    m.model_id = model_id;
    m.input_tokens = input_tokens;
    m.output_tokens = output_tokens;
    if (prices) {
        m.prompt_price = prices->prompt;
        m.completion_price = prices->completion;
        m.cost_usd = cost;
    }
    persist_tx->send(std::move(m));
}

namespace {
// "disk full" for the store's words for it; the failure as it is otherwise.
std::string short_save_failure(const std::string& why) {
    if (why.find("disk is full") != std::string::npos ||
        why.find("No space left") != std::string::npos)
        return "disk full";
    if (why.find("database is locked") != std::string::npos) return "database locked";
    return why;
}
}  // namespace

void Engine::persist_turn(const std::string& role, const std::string& content,
                          std::optional<std::string> tool_calls,
                          std::optional<std::string> tool_results,
                          std::optional<std::string> domain) {
    if (!persist_tx || !session_id) return;
    auto record = persistence::TurnRecord::make(*session_id, static_cast<std::int32_t>(turn_seq),
                                                role, content, std::move(tool_calls),
                                                std::move(tool_results), std::move(domain));
    // Turns keep their order: while older ones wait, a new one waits behind them, and a new turn
    // is the moment to try the refused ones again.
    unsaved_turns_.push_back(std::move(record));
    next_save_retry_ = std::chrono::steady_clock::now();
    save_turn_record(kStoredSeqWait);
    // What the store has not taken by now is on disk before the turn is shown: a kill or a power
    // cut after the answer appears loses nothing the screen showed.
    if (turns_unsaved()) journal_waiting_turns();
    // Said before the turn's end reaches the interface: a quit right after it asks first.
    note_unsaved_turns();
}

namespace {
std::string save_item_key(
    const std::variant<persistence::TurnRecord, persistence::msg::CreateSession>& i) {
    if (auto* t = std::get_if<persistence::TurnRecord>(&i)) return persistence::journal_key(*t);
    persistence::JournalSession row;
    row.id = std::get<persistence::msg::CreateSession>(i).id;
    return persistence::journal_key(row);
}

persistence::JournalItem journal_item_of(
    const std::variant<persistence::TurnRecord, persistence::msg::CreateSession>& i) {
    if (auto* t = std::get_if<persistence::TurnRecord>(&i)) return *t;
    const auto& c = std::get<persistence::msg::CreateSession>(i);
    return persistence::JournalSession{c.id,       c.workspace_path, c.model,
                                       c.provider, c.project_id,     c.session_type};
}
}  // namespace

void Engine::journal_waiting_turns() {
    if (!save_journal) return;
    std::vector<persistence::JournalItem> items;
    std::vector<std::string> keys;
    auto add = [&](const SaveItem& i) {
        auto key = save_item_key(i);
        if (journaled_.count(key)) return;
        items.push_back(journal_item_of(i));
        keys.push_back(std::move(key));
    };
    // The one still with the store may yet be stored: the next start finds it stored and goes on.
    if (saving_) add(saving_->record);
    for (const auto& i : unsaved_turns_) add(i);
    if (items.empty()) return;
    if (auto r = persistence::write_journal(*save_journal, items); !r) {
        lg().error("Engine: {} waiting item(s) could not be kept in the journal: {}", items.size(),
                   r.error());
        return;
    }
    journaled_.insert(keys.begin(), keys.end());
    lg().warn("Engine: {} item(s) the store has not taken yet are kept in {}", items.size(),
              save_journal->string());
}

void Engine::forget_journaled_turns() {
    if (journaled_.empty() || turns_unsaved() || !save_journal) return;
    // Stored after all: the next start must not count them as turns it saved.
    if (auto r = persistence::forget_journal_items(*save_journal, journaled_); !r) {
        // Left in the journal, they are found stored at the next start and passed over.
        lg().warn("Engine: the journal still holds turns that are saved now: {}", r.error());
        return;
    }
    journaled_.clear();
}

void Engine::file_session(persistence::msg::CreateSession row) {
    if (!persist_tx) return;
    unsaved_turns_.push_back(std::move(row));
    next_save_retry_ = std::chrono::steady_clock::now();
    save_turn_record(std::chrono::milliseconds(0));
}

std::size_t Engine::unsaved_turn_count() const {
    auto is_turn = [](const SaveItem& i) {
        return std::holds_alternative<persistence::TurnRecord>(i);
    };
    return static_cast<std::size_t>(
        std::count_if(unsaved_turns_.begin(), unsaved_turns_.end(), is_turn) +
        (saving_ && is_turn(saving_->record) ? 1 : 0));
}

void Engine::try_saves_now(std::chrono::milliseconds bound) {
    if (!turns_unsaved()) return;
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + bound;
    next_save_retry_ = Clock::now();
    while (turns_unsaved() && Clock::now() < give_up) {
        save_turn_record(
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()));
        if (!saving_ && !unsaved_turns_.empty()) break;  // refused again
    }
}

void Engine::journal_unsaved_turns() {
    std::vector<persistence::JournalItem> items;
    auto add = [&](const SaveItem& i) {
        // Those written while they waited are there already.
        if (!journaled_.count(save_item_key(i))) items.push_back(journal_item_of(i));
    };
    // The one still with the store may yet be stored: the next start finds it stored and goes on.
    if (saving_) add(saving_->record);
    for (const auto& i : unsaved_turns_) add(i);
    const auto count = unsaved_turn_count();
    auto lost = [&](std::string why) {
        if (lost_turns) *lost_turns = persistence::LostTurns{count, std::move(why)};
    };
    if (!save_journal) {
        lg().error("Engine: {} turn(s) could not be saved before the end", count);
        lost("nowhere to keep them");
        return;
    }
    Status<std::string> r = ok();
    if (!items.empty()) r = persistence::write_journal(*save_journal, items);
    if (!r) {
        lg().error("Engine: {} turn(s) could not be saved before the end, nor kept: {}", count,
                   r.error());
        lost(r.error());
        return;
    }
    lg().warn("Engine: {} turn(s) not saved before the end{} are kept in {} for the next start",
              count, unsaved_reason_.empty() ? "" : " (" + unsaved_reason_ + ")",
              save_journal->string());
}

void Engine::save_now() {
    // The quit question counts what is unsaved after this try, not after the last timed one.
    try_saves_now(kSaveNowWait);
    report_unsaved_turns();
}

void Engine::report_unsaved_turns() {
    // The interface asks before quitting while any turn is not saved yet: one the store has not
    // answered for (it may be waiting out another program's lock), those it refused and those
    // queued behind them.
    const std::size_t count = unsaved_turn_count();
    reported_unsaved_ = count;
    std::string lost_why;
    if (count > 0)
        lost_why = save_journal ? persistence::journal_unwritable(*save_journal).value_or("")
                                : "nowhere to keep them";
    emit(types::ev::UnsavedTurns{count, save_failing_ ? unsaved_reason_ : std::string(),
                                 std::move(lost_why)});
}

void Engine::note_unsaved_turns() {
    if (unsaved_turn_count() != reported_unsaved_) report_unsaved_turns();
}

void Engine::save_notice(std::string text) {
    // Shown as a line of the transcript, as a command's output is.
    emit(types::ev::EventsResult{std::move(text), "save"});
}

void Engine::save_turn_record(std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    auto refused = [&](std::string why) {
        next_save_retry_ = Clock::now() + timings.save_retry_interval;
        unsaved_reason_ = short_save_failure(why);
        if (save_failing_) return;
        save_failing_ = true;
        report_unsaved_turns();
        lg().warn("Engine: a turn could not be saved: {}", why);
        // Another program holding the write lock past the busy time-out: said once, as such.
        if (why.find("database is locked") != std::string::npos)
            save_notice(
                "This conversation could not be saved: the database is locked by another "
                "program; retrying.");
        else
            save_notice(fmt::format(
                "This conversation could not be saved: {}. It will be saved when the disk allows.",
                why));
    };
    for (;;) {
        if (saving_) {
            // The store numbers the turn (another program may be writing this session too): the
            // engine takes that number over while no later turn was counted.
            auto seq = saving_->stored.recv_for(wait);
            std::optional<std::string> why;
            if (!seq) {
                // A refusal is sent before the store lets go of the message (which may be a while
                // later, while it works through the commands queued behind it).
                why = saving_->failed.recv_for(std::chrono::milliseconds(0));
                if (!why) {
                    if (!saving_->stored.settled()) return;  // still with the store
                    // Answered since the wait ended, or closed without an answer.
                    seq = saving_->stored.recv_for(std::chrono::milliseconds(0));
                    if (!seq) why = saving_->failed.recv_for(std::chrono::milliseconds(0));
                }
            }
            // A turn or session the store already holds (its answer was lost on the way) is
            // saved.
            if (why && (why->find("UNIQUE constraint failed: turns.id") != std::string::npos ||
                        why->find("UNIQUE constraint failed: sessions.id") != std::string::npos))
                seq = 0;
            if (seq) {
                if (auto* turn = std::get_if<persistence::TurnRecord>(&saving_->record);
                    turn && *seq > 0 && turn_seq == static_cast<std::uint32_t>(turn->seq))
                    turn_seq = static_cast<std::uint32_t>(*seq);
                saving_.reset();
                forget_journaled_turns();
                if (save_failing_ && unsaved_turns_.empty()) {
                    save_failing_ = false;
                    report_unsaved_turns();
                    lg().info("Engine: the turns that waited are saved");
                    save_notice("Saved.");
                }
                wait = std::chrono::milliseconds(0);
                continue;
            }
            unsaved_turns_.push_front(std::move(saving_->record));
            saving_.reset();
            refused(why ? *why : std::string("the session store has stopped"));
            return;
        }
        if (unsaved_turns_.empty() || !persist_tx) return;
        if (save_failing_ && Clock::now() < next_save_retry_) return;
        auto [stored, stored_rx] = reply_channel<std::int32_t>();
        auto [failed, failed_rx] = reply_channel<std::string>();
        persistence::PersistMsg m;
        if (auto* turn = std::get_if<persistence::TurnRecord>(&unsaved_turns_.front())) {
            m = persistence::msg::SaveTurn{*turn, std::move(stored), std::move(failed)};
        } else {
            auto& row = std::get<persistence::msg::CreateSession>(unsaved_turns_.front());
            // The project may have been found while the row waited.
            if (!row.project_id && row.id == session_id) row.project_id = project_id;
            m = persistence::msg::CreateSession{
                row.id,         row.workspace_path, row.model,         row.provider,
                row.project_id, row.session_type,   std::move(stored), std::move(failed)};
        }
        if (!persist_tx->send(std::move(m))) {
            refused("the session store has stopped");
            return;
        }
        saving_ = TurnInStore{std::move(unsaved_turns_.front()), std::move(stored_rx),
                              std::move(failed_rx)};
        unsaved_turns_.pop_front();
    }
}

void Engine::register_wait_tool() {
    tool_registry.register_tool(tools::make_wait_tool(
        background->job_lister(),
        agent_results ? agent_results->completion_notify() : std::make_shared<Notify>(),
        background->job_marker()));
    refresh_known_tool_names();
    lg().info("Engine: registered wait tool");
}

void Engine::set_budget(std::optional<double> usd) {
    budget.active = usd && std::isfinite(*usd) && *usd > 0;
    budget.limit_usd = usd.value_or(0);
    if (budget.active)
        lg().info("Engine: budget set to ${:.2f}", budget.limit_usd);
    else
        lg().info("Engine: budget set to unlimited");
}

std::uint32_t Engine::fetch_max_turn_seq() {
    if (!persist_tx || !session_id) return 1;
    auto r = persistence::ask(*persist_tx, persistence::msg::GetMaxTurnSeq{*session_id, {}},
                              timings.persist_wait);
    if (r && *r) return static_cast<std::uint32_t>(**r) + 1;
    // The lookup failed: never number below what this engine already stored.
    return std::max<std::uint32_t>(1, turn_seq + 1);
}

void Engine::handle_set_compact_threshold(double t) {
    if (!std::isfinite(t)) {
        lg().warn("Engine: ignoring compact threshold that is not a number");
        return;
    }
    t = std::clamp(t, 0.1, 0.99);
    lg().info("Engine: compact threshold changed to {}%", static_cast<int>(std::lround(t * 100)));
    context_compact_threshold = t;
    emit(types::ev::CompactThresholdChanged{t});
}

void Engine::handle_agent_usage_report(const types::op::AgentUsageReport& r) {
    auto scenario = r.scenario == "sub_agent" ? UsageScenario::SubAgent : UsageScenario::MainChat;
    record_usage(scenario, r.model_id, r.input_tokens, r.output_tokens);
    std::optional<double> cost;
    if (auto p = model_prices(r.model_id))
        cost = r.input_tokens * p->prompt + r.output_tokens * p->completion;
    emit(types::ev::UsageReport{r.input_tokens, r.output_tokens, session_input_tokens,
                                session_output_tokens, cost});
}

ScopePolicy Engine::scope_policy() const {
    return {scope_folders, whitelisted_dirs, protected_files};
}

std::string Engine::perception_scope_prompt() const {
    auto m = mode == 255 ? types::InteractionMode::Act : static_cast<types::InteractionMode>(mode);
    return build_delegation_prompt(m, scope_folders, whitelisted_dirs);
}

// ---- Project discovery ----

std::optional<std::string> git_remote_origin(const std::string& dir, const CancelFlag* stop,
                                             std::chrono::milliseconds deadline) {
    platform::GitRunOptions opts;
    opts.cancel = stop;
    opts.timeout = deadline;
    opts.reads_work_tree = false;
    auto r = platform::run_git_command(dir, {"remote", "get-url", "origin"}, opts);
    if (!r || !r->status.success()) return std::nullopt;
    auto& out = r->out;
    // A remote that is not UTF-8 text cannot be stored as the project's key.
    if (!is_valid_utf8(out)) return std::nullopt;
    auto b = out.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    auto e = out.find_last_not_of(" \t\r\n");
    return out.substr(b, e - b + 1);
}

std::string detect_project_type(const std::filesystem::path& dir) {
    auto has = [&](const char* name) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(dir / name, ec));
    };
    std::vector<std::string> found;
    if (has("Cargo.toml")) found.push_back("Rust");
    if (has("package.json")) found.push_back("Node.js");
    if (has("requirements.txt") || has("pyproject.toml")) found.push_back("Python");
    if (has("go.mod")) found.push_back("Go");
    if (has("pom.xml") || has("build.gradle")) found.push_back("Java");
    if (has("Makefile")) found.push_back("C/C++");
    if (found.empty()) return "unknown";
    std::string out;
    for (std::size_t i = 0; i < found.size(); ++i) out += (i ? ", " : "") + found[i];
    return out;
}

std::optional<std::string> Engine::workspace_remote(const std::string& root) {
    struct Outcome {
        std::mutex mu;  // guards both
        bool done = false;
        std::optional<std::string> remote;
    };
    auto outcome = std::make_shared<Outcome>();
    CancelFlag stop;
    const auto bound = timings.remote_lookup;
    std::jthread look([root, stop, bound, outcome, wake = wake_] {
        runtime::name_this_thread("zv-remote");
        auto remote = git_remote_origin(root, &stop, bound);
        {
            std::lock_guard lk(outcome->mu);
            outcome->remote = std::move(remote);
            outcome->done = true;
        }
        wake->notify_waiters();
    });
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // A ticket before looking: an answer or a command after the look wakes the wait.
        auto ticket = wake_->ticket();
        {
            std::lock_guard lk(outcome->mu);
            if (outcome->done) break;
        }
        const bool ended = op_rx.is_closed() || op_rx.any_waiting([](const types::EngineOp& op) {
            return std::holds_alternative<types::op::Cancel>(op) ||
                   std::holds_alternative<types::op::Shutdown>(op);
        });
        if (ended || std::chrono::steady_clock::now() >= until) {
            if (!stop.is_cancelled())
                lg().info("Engine: the look for the project's remote is stopped ({})",
                          ended ? "cancelled" : "timed out");
            stop.cancel();
            wake_->wait(ticket);  // git ends at once: its run is woken by the flag
            continue;
        }
        wake_->wait_until(ticket, until);
    }
    look.join();
    std::lock_guard lk(outcome->mu);
    return outcome->remote;
}

void Engine::discover_project() {
    auto root = scope_folders.empty() ? std::string() : scope_folders.front().string();
    auto remote = workspace_remote(root);
    if (!persist_tx) return;
    // A remote URL can carry a token: only its credential-free form is stored.
    if (remote) remote = persistence::strip_url_credentials(*remote);
    auto r = persistence::ask(*persist_tx, persistence::msg::FindOrCreateProject{root, remote, {}},
                              timings.persist_wait);
    if (!r) {
        lg().warn("Engine: project discovery channel closed");
        return;
    }
    if (!r->ok()) {
        lg().warn("Engine: project discovery failed: {}", r->error());
        return;
    }
    project_id = r->value();
    lg().info("Engine: project discovered id={}", *project_id);
    if (session_id) persist_tx->send(persistence::msg::SetSessionProject{*session_id, *project_id});
}

// ---- The operation loop ----

void Engine::start_up() {
    // A new session's row goes to the store before anything is filed under it; such a session
    // has no stored turns to number after.
    const bool fresh_session =
        !unsaved_turns_.empty() &&
        std::holds_alternative<persistence::msg::CreateSession>(unsaved_turns_.front());
    if (turns_unsaved()) save_turn_record(std::chrono::milliseconds(0));
    fire_hook(hooks::HookEvent::session_start(session_id.value_or("")), /*in_turn=*/false);
    types::ev::ScopeInfo info;
    for (const auto& f : scope_folders) info.paths.push_back(f.string());
    emit(std::move(info));
    if (!project_id) discover_project();
    apply_backup_root();
    // A checkpoint restore the last run did not end is undone (or cleared up) before any tool.
    if (!scope_folders.empty())
        if (auto said = tools::recover_interrupted_restore(
                scope_folders.front(), [this](const std::string& starting) {
                    emit(types::ev::Notification{"notice", starting});
                })) {
            lg().warn("Checkpoint: {}", *said);
            emit(types::ev::Notification{"notice", std::move(*said)});
        }
    // New turns go above the stored ones even when nobody handed the engine its history.
    if (persist_tx && session_id && !fresh_session) {
        auto r = persistence::ask(*persist_tx, persistence::msg::GetMaxTurnSeq{*session_id, {}},
                                  timings.persist_wait);
        if (r && *r && **r > 0) turn_seq = std::max(turn_seq, static_cast<std::uint32_t>(**r));
    }
    // The session's plan, also for a session that has no turns yet.
    if (!plan) load_plan_file();
    if (plan) emit(types::ev::PlanUpdated{plan});
    start_dispatcher();
}

void Engine::apply_backup_root() {
    // An empty scope leaves the root as it is (the current folder while none was set).
    if (!scope_folders.empty()) tools::backups::set_backup_root(scope_folders.front());
    // Checkpoints follow the same folder, project and session.
    if (persist_tx) {
        std::optional<std::string> ws;
        if (!scope_folders.empty()) ws = scope_folders.front().string();
        tools::init_checkpoint_context(*persist_tx, project_id, session_id, ws);
        lg().debug("CheckpointTool: global context initialized");
    }
}

void Engine::run() {
    start_up();
    // The inputs are looked at in a fixed order (held commands, the engine's own operations, MCP
    // servers that became ready, then the interface's commands), not picked at random among the
    // ready ones. None can starve another: the first three are finite and made by the engine's
    // own work (what a turn set aside, a usage report or introduction per run, one readiness per
    // server), so after them the interface's command is always reached, and nothing is left
    // waiting once the loop sleeps.
    for (;;) {
        // A ticket before looking: whatever arrives after the look wakes the wait below.
        auto ticket = wake_->ticket();
        // Tools given up on in an earlier turn are joined as they end.
        tool_runs_.take_finished();
        // What the requests beside the loop answered is stored as it comes.
        serve_side_calls();
        // The store's answer for the turn it holds; the refused turns again when it is time.
        if (turns_unsaved()) save_turn_record(std::chrono::milliseconds(0));
        note_unsaved_turns();
        // Commands that arrived during the work after a turn, in their order.
        if (!held_ops_.empty()) {
            auto op = std::move(held_ops_.front());
            held_ops_.pop_front();
            if (!dispatch(std::move(op))) break;
            continue;
        }
        // The self-operation channel never closes while the engine holds it; the command
        // channel decides when the loop ends. Items a turn set aside come first.
        Received<types::EngineOp> self;
        if (!deferred_self_ops_.empty()) {
            self = {RecvStatus::Ok, std::move(deferred_self_ops_.front())};
            deferred_self_ops_.pop_front();
        } else {
            self = self_op_tx.try_recv();
        }
        if (self.value) {
            std::visit(Overloaded{
                           [&](types::op::AgentUsageReport& r) { handle_agent_usage_report(r); },
                           [&](types::op::GenerateProjectIntro& g) {
                               handle_generate_project_intro(g.project_id, g.project_name,
                                                             g.project_path);
                           },
                           [&](types::op::RunBackgroundAgent&) {
                               lg().warn(
                                   "Engine: agent op received on self_op_rx (handled by "
                                   "dispatcher), ignoring");
                           },
                           [&](types::op::KillBackgroundAgent&) {
                               lg().warn(
                                   "Engine: agent op received on self_op_rx (handled by "
                                   "dispatcher), ignoring");
                           },
                           [&](auto&) {},
                       },
                       *self.value);
            continue;
        }
        if (auto ready = mcp_ready.try_recv(); ready.value) {
            handle_mcp_ready(*ready.value);
            continue;
        }
        // Servers started or stopped beside the loop.
        if (auto done = mcp_done_.try_recv(); done.value) {
            finish_mcp_job(std::move(*done.value));
            continue;
        }
        auto got = op_rx.try_recv();
        if (got.status == RecvStatus::Closed) {
            lg().info(
                "Engine::run: op channel returned None (server dropped sender), exiting main loop");
            break;
        }
        if (got.value) {
            if (!dispatch(std::move(*got.value))) break;
            // What a governance tool queued during that command starts now.
            serve_governance_requests();
            continue;
        }
        // What was recorded outside a turn (a Cancel) is handed over on time too; turns that
        // wait to be saved are tried again on time.
        // A turn with the store is looked at again shortly: its answer does not wake the loop.
        auto until = std::chrono::steady_clock::time_point::max();
        if (saving_)
            until = std::chrono::steady_clock::now() + kSaveAnswerPoll;
        else if (!unsaved_turns_.empty())
            until = next_save_retry_;
        nap(ticket, std::min(side_deadline(), until));
    }
    // A last try for turns that could not be saved, bounded; a refusal ends it. What is left goes
    // to the journal, which the next start files first.
    try_saves_now(kLastSaveWait);
    if (turns_unsaved()) journal_unsaved_turns();
    // The requests beside the loop end with it; what they would have stored is not waited for.
    stop_side_calls();
    hand_over_mcp_jobs();
    // Every agent stops with the loop: spawned runs, background jobs, then the tool threads.
    stop_agents();
    // The engine has ended: its vector requests end with it.
    embedding_actor.reset();
    tool_runs_.shutdown(timings.tool_shutdown_wait, timings.tool_finish_wait);
    pump_thread_.stop();
    // Before the persistence actor may close: everything recorded reaches it.
    if (event_recorder) event_recorder->flush();
}

void Engine::set_live_mode(types::InteractionMode m) {
    // The mode on the screen is the mode of every road from now: the turn's next call, a
    // sub-agent's, a background run's and `/agent run`'s are each judged by it.
    mode = static_cast<std::uint8_t>(m);
    live_mode->store(mode);
    // And of every page open: in Plan a page only reads.
    platform::set_pages_read_only(m == types::InteractionMode::Plan);
}

void Engine::busy(const types::EngineOp& op) {
    // A switch of mode during a turn reaches the engine at once (entering governance ends the
    // turn before this).
    if (auto* m = std::get_if<types::op::SetMode>(&op);
        m && m->mode != types::InteractionMode::Governance) {
        handle_set_mode(m->mode);
        return;
    }
    // Asked before quitting, also while a turn waits for an approval: answered, never "busy".
    if (std::holds_alternative<types::op::SaveNow>(op)) {
        save_now();
        return;
    }
    // `/agent run` during a turn starts its agent at once: it runs beside the turn, as any
    // spawned agent does.
    if (auto* s = std::get_if<types::op::SpawnAgent>(&op)) {
        ops_in_turn_ = true;
        start_agent_run(*s, false);
        ops_in_turn_ = false;
        return;
    }
    lg().debug("handle_submit: non-cancel op received during streaming, discarding: Some({})",
               types::debug_string(op));
    emit(types::ev::StatusUpdate{
        "Engine is busy processing. Try again after current turn completes."});
    // The interface waits for the answer to a switch: the engine stays where it is.
    if (std::holds_alternative<types::op::EngineSessionSwitch>(op))
        emit(types::ev::SessionSwitched{session_id.value_or("")});
}

bool Engine::stops_turn(const types::EngineOp& op) {
    if (std::holds_alternative<types::op::Shutdown>(op)) {
        lg().info("Engine: shutdown received during a turn, ending the turn first");
        held_ops_.push_back(op);
        return true;
    }
    if (!std::holds_alternative<types::op::Cancel>(op)) return false;
    cancel_side_calls();
    return true;
}

bool Engine::dispatch(types::EngineOp op) {
    using namespace types::op;
    if (!std::holds_alternative<EngineSessionSwitch>(op)) complete_history();
    auto unavailable = [&](std::string what) {
        lg().warn("Engine: {} is not available in this build", what);
    };
    auto unexpected_session_op = [] {
        lg().warn("Engine: unexpected session op (should be handled by App)");
    };
    bool keep_going = true;
    std::visit(
        Overloaded{
            [&](SubmitPrompt& p) {
                if (p.mode == types::InteractionMode::Governance) {
                    handle_governance_submit(p.content);
                    return;
                }
                handle_submit(p.content, p.mode);
            },
            [&](Cancel&) {
                lg().info(
                    "Engine::run: cancel received (not in handle_submit), resetting cancel token");
                cancel_flag.cancel();
                cancel_agents();
                cancel_side_calls();
                cancel_flag = CancelFlag();
                if (event_recorder)
                    event_recorder->record(types::evlog::UserInterruption{turn_seq, 0});
            },
            [&](SetMode& m) { handle_set_mode(m.mode); },
            [&](SwitchModel& m) { handle_switch_model(m.model); },
            [&](ListModels&) {
                emit(types::ev::ModelList{models, model, secondary_model});
            },
            [&](Shutdown&) {
                lg().info("Engine::run: shutdown op received, exiting main loop");
                keep_going = false;
            },
            [&](SaveNow&) { save_now(); },
            [&](ApproveToolCalls&) {
                lg().warn("Engine: unexpected tool approval op outside handle_submit");
            },
            [&](RejectToolCalls&) {
                lg().warn("Engine: unexpected tool approval op outside handle_submit");
            },
            [&](RunBackgroundAgent& r) {
                lg().warn(
                    "Engine: RunBackgroundAgent received on op_rx (should go via agent_op_tx), "
                    "job={}",
                    r.job_id);
            },
            [&](KillBackgroundAgent& k) {
                lg().warn(
                    "Engine: KillBackgroundAgent received on op_rx (should go via agent_op_tx), "
                    "job={}",
                    k.job_id);
            },
            [&](AskUserResponse&) {
                lg().warn("Engine: unexpected ask_user response outside handle_submit");
            },
            [&](Wait&) { lg().warn("Engine: unexpected Wait op outside tool execution"); },
            [&](SetBudget& b) { set_budget(b.usd); },
            [&](SetCompactThreshold& t) { handle_set_compact_threshold(t.threshold); },
            [&](AgentUsageReport& r) { handle_agent_usage_report(r); },
            [&](GenerateProjectIntro& g) {
                handle_generate_project_intro(g.project_id, g.project_name, g.project_path);
            },
            [&](GetScope&) { emit(types::ev::ScopeInfo{scope_texts()}); },
            [&](SetScope& sc) { handle_set_scope(sc.paths); },
            [&](Events& e) { handle_events(e.command, std::move(e.args)); },
            [&](SessionList&) { unexpected_session_op(); },
            [&](SessionDelete&) { unexpected_session_op(); },
            [&](SessionRename&) { unexpected_session_op(); },
            [&](SessionName&) { unexpected_session_op(); },
            [&](SessionSwitch&) { unexpected_session_op(); },
            [&](SessionDeleteBatch&) { unexpected_session_op(); },
            [&](SessionDeleteMessages&) { unexpected_session_op(); },
            [&](EngineSessionSwitch& s) { handle_engine_session_switch(s.session_id); },
            [&](UpdatePlanTask& u) { handle_update_plan_task(u.task_id, u.status); },
            [&](ResumeGovernanceSession& r) { enter_governance(r.session_id); },
            [&](AgentGovernanceCreated& a) { handle_agent_governance_created(a.name); },
            [&](SetGovernanceVisibility& v) { handle_set_governance_visibility(v); },
            [&](ScopeCreateApprove&) {
                lg().warn("Engine: unexpected scope create response outside handle_set_scope");
            },
            [&](ScopeCreateReject&) {
                lg().warn("Engine: unexpected scope create response outside handle_set_scope");
            },
            [&](RunAgent& r) { handle_run_agent(r.name, r.input); },
            [&](WatchAgent& w) { handle_watch_agent(w.run_id); },
            [&](AgentList&) { format_agent_list(); },
            [&](AgentDelete& d) { handle_agent_delete(d.name); },
            [&](AgentSave& a) { handle_agent_save(a); },
            [&](AgentLoad& l) { handle_agent_load(l.name); },
            [&](SpawnAgent& s) { start_agent_run(s, false); },
            [&](InjectAgentResult& i) { handle_inject_agent_result(i); },
            [&](SkillList&) { handle_skill_list(); },
            [&](SkillShow& o) { handle_skill_show(o.name); },
            [&](SkillInstall& o) { handle_skill_install(o); },
            [&](SkillDelete& o) { handle_skill_delete(o.name); },
            [&](PersonaActivate& o) { handle_persona_activate(o.id); },
            [&](PersonaDeactivate&) { handle_persona_deactivate(); },
            [&](PersonaPromote& o) { handle_persona_promote(o.agent_name); },
            [&](PersonaDemote& o) { handle_persona_demote(o.id); },
            [&](PersonaDelete& o) { handle_persona_delete(o.id); },
            [&](PersonaList&) { handle_persona_list(); },
            [&](McpRegister& m) { handle_mcp_register(m.name, m.command, m.args); },
            [&](McpRemove& m) { handle_mcp_remove(m.name); },
            [&](McpList&) { handle_mcp_list(); },
            [&](McpListTools& m) { handle_mcp_list_tools(m.name); },
            [&](McpUpdate& m) { handle_mcp_update(m.name, m.command, m.args, m.renamed_from); },
            [&](auto& other) {
                unavailable(std::string(types::kind_name(types::EngineOp(other))));
                emit(types::ev::Error{types::ErrorKind::Internal,
                                      fmt::format("{} is not available yet",
                                                  types::kind_name(types::EngineOp(other))),
                                      false});
            },
        },
        op);
    return keep_going;
}

void Engine::handle_set_mode(types::InteractionMode m) {
    using types::InteractionMode;
    if (yolo_running && m != InteractionMode::Yolo) {
        lg().debug("Engine: SetMode rejected — YOLO is running");
        emit(types::ev::YoloRunning{true});
        return;
    }
    if (m == InteractionMode::Governance) {
        enter_governance(std::nullopt);
        return;
    }
    if (in_governance) {
        leave_governance();
        set_live_mode(m);
        return;
    }
    set_live_mode(m);
    lg().debug("Engine: SetMode accepted: {}", types::mode_name(m));
}

void Engine::handle_switch_model(const std::string& m) {
    lg().info("Engine: switching model to '{}'", m);
    model = m;
    context_window = context_window_for(provider_name, model);
    context_tokens = std::min(request_tokens(), context_window);
    context_usage_pct =
        context_window == 0
            ? 0.0
            : std::min(100.0, static_cast<double>(context_tokens) / context_window * 100.0);
    emit(types::ev::ModelSwitched{model, context_window});
}

}  // namespace zv::core
