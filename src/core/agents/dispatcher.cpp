// Background agent jobs: resolution of the agent or skill, one thread per job, and the job
// table's end state that matches how the run ended.
#include "core/agents/dispatcher.hpp"

#include <fmt/format.h>

#include "core/engine_log.hpp"
#include "runtime/log.hpp"
#include "runtime/notify.hpp"
#include "runtime/thread_name.hpp"
#include "runtime/utf8.hpp"
#include "runtime/waker.hpp"
#include "skills/store.hpp"
#include "tools/registry.hpp"
#include "tools/shell/background_jobs.hpp"
#include "types/agent_results.hpp"
#include "types/debug.hpp"

namespace zv::core {

BackgroundAgentDispatcher::BackgroundAgentDispatcher(DispatcherSetup setup) : s_(std::move(setup)) {
    if (!s_.provider_factory)
        s_.provider_factory = [](const ProviderSettings& p) { return subagent_provider(p); };
}

BackgroundAgentDispatcher::~BackgroundAgentDispatcher() {
    shutdown();
    lg().info("BackgroundAgentDispatcher::drop: all background agent tokens cancelled");
}

void BackgroundAgentDispatcher::start() {
    if (reader_.joinable()) return;
    reader_ = std::thread([this] {
        zv::runtime::name_this_thread("zv-dispatch");
        // Asleep until a command comes, its channel closes or the stop flag is raised.
        auto wake = std::make_shared<Notify>();
        WakeOn on_ops(s_.agent_op_rx, wake);
        WakeOn on_stop(stop_, wake);
        for (;;) {
            auto ticket = wake->ticket();
            if (stop_.is_cancelled()) break;
            auto got = s_.agent_op_rx.try_recv();
            if (got.status == RecvStatus::Closed) {
                lg().info("BackgroundAgentDispatcher: agent_op_rx closed, shutting down");
                cancel_tokens();
                break;
            }
            if (got.value) {
                handle(std::move(*got.value));
                continue;
            }
            wake->wait(ticket);
        }
    });
}

void BackgroundAgentDispatcher::shutdown(std::chrono::milliseconds bound) {
    stop_.cancel();
    if (reader_.joinable()) reader_.join();
    cancel_tokens();
    tasks_.shutdown(bound);
}

void BackgroundAgentDispatcher::cancel_tokens() {
    std::lock_guard lk(mu_);
    for (auto& [id, f] : tokens_) f.cancel();
}

std::size_t BackgroundAgentDispatcher::token_count() const {
    std::lock_guard lk(mu_);
    return tokens_.size();
}

void BackgroundAgentDispatcher::handle(types::EngineOp op) {
    if (auto* r = std::get_if<types::op::RunBackgroundAgent>(&op)) return run_job(*r);
    if (auto* k = std::get_if<types::op::KillBackgroundAgent>(&op)) {
        std::optional<CancelFlag> f;
        {
            std::lock_guard lk(mu_);
            if (auto it = tokens_.find(k->job_id); it != tokens_.end()) {
                f = it->second;
                tokens_.erase(it);
            }
        }
        if (f) {
            f->cancel();
            lg().info("BackgroundAgentDispatcher: cancelled background agent job={}", k->job_id);
        }
        return;
    }
    if (std::holds_alternative<types::op::AgentUsageReport>(op)) {
        (void)s_.self_op_tx.send(std::move(op), stop_);
        return;
    }
    lg().warn("BackgroundAgentDispatcher: unexpected op={}", types::debug_string(op));
}

void BackgroundAgentDispatcher::run_job(const types::op::RunBackgroundAgent& r) {
    agent::AgentDef def;
    std::optional<RunGrant> grant;
    if (r.judged) {
        // The definition the start's call was judged on and its card named: what runs is what
        // was approved, however the folders changed since.
        def.name = r.name;
        def.system_prompt = r.judged->system_prompt;
        def.model = r.judged->model;
        def.tools = r.judged->tools;
        if (r.judged->approved) grant = grant_of(def.tools, r.judged->owners);
    } else if (r.kind == "skill") {
        std::optional<skills::Skill> skill;
        if (s_.skill_store) skill = s_.skill_store->find(r.name);
        if (!skill) return s_.jobs->fail(r.job_id, fmt::format("Skill '{}' not found", r.name));
        if (skill->run_as != skills::SkillRunAs::Subagent)
            return s_.jobs->fail(r.job_id,
                                 fmt::format("Skill '{}' is not a subagent-mode skill", r.name));
        def = skill_agent_def(*skill);
    } else {
        auto found = find_agent_def(s_.agents_dir, r.name);
        if (!found)
            return s_.jobs->fail(r.job_id, fmt::format("Failed to load agent '{}': {}", r.name,
                                                       found.error().display()));
        if (!*found) return s_.jobs->fail(r.job_id, fmt::format("Agent '{}' not found", r.name));
        def = std::move(**found);
    }
    CancelFlag flag;
    {
        std::lock_guard lk(mu_);
        tokens_[r.job_id] = flag;
    }
    // The run is filed among the agent results as any other, running from now, so the agents'
    // panel and the result tools show and read a background run like any other agent's.
    std::uint64_t num = 0;
    if (s_.agent_results) {
        num = s_.agent_results->with([&](types::AgentResultStore& s) {
            auto n = s.take_number();
            s.start(n, r.name, r.input);
            return n;
        });
        s_.jobs->set_result_num(r.job_id, num);
        (void)deliver_until(
            s_.event_tx, types::EngineEvent{types::ev::AgentStarted{num, r.name, r.input}}, stop_);
    }
    auto settings = subagent_provider_settings(s_.models, def);
    AgentLoopSetup agent_run;
    agent_run.system_prompt = def.system_prompt;
    agent_run.input = r.input;
    agent_run.model = settings.model;
    agent_run.max_tokens = s_.max_tokens;
    agent_run.registry =
        s_.tools ? std::make_shared<const tools::ToolRegistry>(*s_.tools) : nullptr;
    // A definition that names its tools is held to them here too (a reviewer that cannot write).
    agent_run.allowed_tools = def.tools;
    if (!s_.scope_folders.empty()) agent_run.scope_folders = {s_.scope_folders.front()};
    agent_run.scope_policy = s_.scope_policy;
    agent_run.ask_user = AskUserHandling::RunTool;
    agent_run.agent_name = def.name;
    agent_run.starts = s_.starts;
    agent_run.grant = std::move(grant);
    agent_run.live_mode = s_.live_mode;
    agent_run.cancel = flag;
    agent_run.tool_timeout = s_.tool_timeout;
    agent_run.max_tool_turns = s_.max_tool_turns;
    // A background run cannot draw its calls as they end: each is kept, with how it ended, and
    // the run's end in the transcript lists them, so that what it did on the user's behalf is
    // seen.
    auto calls = std::make_shared<std::vector<std::string>>();
    agent_run.on_call_end = call_lister(calls);
    auto body = [this, job = r.job_id, name = r.name, settings, num, calls,
                 agent_run = std::move(agent_run)]() mutable {
        // The job ends first, then its filed result: the job's notice comes before the
        // result's and stands for both.
        auto file = [&](const std::string& text, bool success) {
            if (!num || !s_.agent_results) return;
            s_.agent_results->with(
                [&](types::AgentResultStore& s) { s.complete(num, name, text, success); });
        };
        auto forget = [&] {
            std::lock_guard lk(mu_);
            if (auto it = tokens_.find(job);
                it != tokens_.end() && it->second.same_as(agent_run.cancel))
                tokens_.erase(it);
        };
        if (agent_run.cancel.is_cancelled()) {
            s_.jobs->fail(job, std::string(kAgentCancelled));
            file(std::string(kAgentCancelled), false);
            (void)deliver_until(s_.event_tx,
                                types::EngineEvent{types::ev::AgentCompleted{
                                    num, name, std::string(kAgentCancelled), false}},
                                stop_);
            return forget();
        }
        AgentLoopResult res;
        try {
            auto provider = s_.provider_factory(settings);
            if (!provider) {
                res.outcome = AgentOutcome::Failed;
                res.text = fmt::format("[Agent error: {}]", provider.error());
            } else {
                agent_run.provider = std::move(provider).value();
                res = run_agent_loop(agent_run);
            }
        } catch (const std::exception& e) {
            lg().error("Background agent job {} panicked: {}", job, e.what());
            res.outcome = AgentOutcome::Failed;
            res.text = fmt::format("Agent task panic: {}", e.what());
        }
        // The job table says how the run ended: a failure is Failed, a kill stays Killed.
        auto state = s_.jobs->get(job);
        if (res.success())
            s_.jobs->complete_agent(job, res.text);
        else if (!state || state->status.state != tools::JobState::Killed)
            s_.jobs->fail(job, res.text);
        file(res.text, res.success());
        forget();
        (void)deliver_until(s_.self_op_tx,
                            types::EngineOp{types::op::AgentUsageReport{
                                res.input_tokens, res.output_tokens, settings.model, "sub_agent"}},
                            stop_);
        std::string shown = with_call_list(res.text, *calls);
        (void)deliver_until(
            s_.event_tx,
            types::EngineEvent{types::ev::AgentCompleted{num, name, shown, res.success()}}, stop_);
    };
    tasks_.start("agent:" + r.name, flag, std::move(body));
}

}  // namespace zv::core
