// Notices at the head of every round: background jobs and agent results that finished, and at
// most every five minutes the jobs still running, told to the model as system messages and to
// the interface as BackgroundJobStatus. Each job and result is announced once per engine.
#include <fmt/format.h>

#include <fstream>

#include "core/background.hpp"
#include "core/engine.hpp"
#include "platform/secret_door.hpp"
#include "types/agent_results.hpp"

namespace zv::core {
namespace {

using Clock = std::chrono::steady_clock;

std::string duration_text(std::uint64_t secs, bool always_minutes) {
    if (secs < 60 && !always_minutes) return fmt::format("{}s", secs);
    return fmt::format("{}m {}s", secs / 60, secs % 60);
}

// At most `limit` bytes, ending on a character boundary.
std::size_t boundary(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return s.size();
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

// The first `n` characters.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(s.substr(0, i));
}

// A preview of at most 500 bytes of the head, and the closing note when the cut left it out.
std::string head_and_note(std::string_view text, std::uint64_t total) {
    if (total <= 500) return std::string(text);
    auto n = boundary(text, 500);
    auto out =
        fmt::format("{} ... [{} more bytes]", std::string_view(text).substr(0, n), total - n);
    if (auto note = types::closing_note(text); !note.empty() && note.data() >= text.data() + n)
        out += fmt::format("\n{}", note);
    return out;
}

// "❌ Failed", with why when the run said it.
std::string failed_status(std::string_view output, const std::string& reason) {
    auto note = types::closing_note(output);
    if (note.size() > 2) return fmt::format("❌ Failed: {}", note.substr(1, note.size() - 2));
    if (!reason.empty()) return "❌ Failed: " + reason;
    return "❌ Failed";
}

std::string job_output_preview(const tools::BackgroundJob& job) {
    std::string text;
    std::uint64_t total = 0;
    if (job.is_agent) {
        text = job.agent_output;
        platform::redact_in_place(text);
        return head_and_note(text, text.size());
    } else if (job.output) {
        std::ifstream in(job.output->out.path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
        // Redacted before it is cut, so no piece of a key is left at the cut.
        platform::redact_in_place(text);
        total = text.size() + job.output->out.dropped_bytes;
    }
    if (total <= 500) return text;
    auto n = boundary(text, 500);
    return fmt::format("{} ... [{} more bytes]", std::string_view(text).substr(0, n), total - n);
}

std::string status_text(const tools::JobStatus& s) {
    switch (s.state) {
        case tools::JobState::Completed:
            return fmt::format("Completed (exit code {})", s.exit_code);
        case tools::JobState::Killed:
            return "Killed";
        case tools::JobState::Failed:
            return "Failed: " + s.text;
        case tools::JobState::AgentCompleted:
            return "Agent completed";
        case tools::JobState::Running:
            break;
    }
    return "Running";
}

}  // namespace

void Engine::round_head_notices() {
    auto now = Clock::now();
    auto notice = [&](std::string icon, std::string text, std::string id, std::uint64_t secs,
                      bool finished) {
        // A job's output, a command line or an agent's error may quote this program's key: the
        // model, the screen and the store get the same redacted text.
        platform::redact_in_place(text);
        messages.push_back(llm::ChatMessage::system(text));
        emit(types::ev::BackgroundJobStatus{std::move(icon), std::move(text), std::move(id), secs,
                                            finished});
    };

    if (background) {
        for (;;) {
            auto got = background->completion_rx.try_recv();
            if (!got.value) break;
            const auto& id = *got.value;
            if (!announced_job_ids_.insert(id).second) continue;
            auto job = background->jobs->get(id);
            if (!job || job->status.state == tools::JobState::Running) {
                // Not finished after all: left for the running-job reminder.
                announced_job_ids_.erase(id);
                continue;
            }
            // The run's own time: it may have ended well before this notice.
            auto secs =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                               job->finished_at.value_or(now) - job->started_at)
                                               .count());
            auto duration = duration_text(secs, false);
            // A background agent's filed result is announced by this notice.
            if (job->result_num) announced_agent_results_.insert(job->result_num);
            background->jobs->mark_reported(id);
            std::string text;
            std::string icon(job->status.icon());
            if (job->is_agent) {
                icon = "🤖";
                auto agent =
                    job->command.starts_with("agent:") ? job->command.substr(6) : job->command;
                // The same end the screen, the job table and the filed result say.
                const auto& st = job->status;
                const bool done = st.state == tools::JobState::AgentCompleted;
                const std::string status = done ? "✅ Completed"
                                           : st.state == tools::JobState::Killed
                                               ? "🛑 Killed"
                                               : failed_status(job->agent_output, st.text);
                text = fmt::format(
                    "🤖 Background agent `{}` {}\n- Agent: {}\n- Status: {}\n- Duration: {}", id,
                    done                                  ? "completed"
                    : st.state == tools::JobState::Killed ? "killed"
                                                          : "failed",
                    agent, status, duration);
            } else {
                auto st = status_text(job->status);
                text = fmt::format(
                    "🔔 Background job `{}` {}\n- Command: {}\n- Status: {} {}\n- Duration: {}", id,
                    st, job->command, icon, st, duration);
            }
            auto preview = job_output_preview(*job);
            if (!preview.empty()) text += "\n- Output preview:\n" + preview;
            if (job->output && !job->output->went_without.empty())
                text += "\n- " + job->output->went_without;
            text += fmt::format(
                "\n- Use `run_background` with operation=result and id={} to see full output.", id);
            notice(icon, std::move(text), id, secs, true);
        }
    }

    if (agent_results) {
        auto finished = agent_results->with([](types::AgentResultStore& s) {
            std::vector<types::AgentResult> out;
            for (const auto& r : s.list(false, false, false))
                if (r.status != types::kAgentRunning) out.push_back(r);
            return out;
        });
        for (const auto& r : finished) {
            if (!announced_agent_results_.insert(r.result_num).second) continue;
            auto secs = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now - r.created_at).count());
            auto output = r.output.value_or("");
            platform::redact_in_place(output);
            const bool failed = r.status == "error";
            auto preview = first_chars(output, 200);
            if (auto note = types::closing_note(output);
                !note.empty() && note.data() >= output.data() + preview.size())
                preview += " … " + std::string(note);
            auto text = fmt::format(
                "🤖 Agent `{}` {} (result #{})\n- Status: {}\n- Duration: {}s\n- Output "
                "preview: {}\n- Use `agent_results(query_new=true)` to see details, or\n- Use "
                "`inject_agent_result(resultNum={})` to import result.",
                r.agent_name, failed ? "failed" : "completed", r.result_num,
                failed ? failed_status(output, "") : r.status, secs, preview, r.result_num);
            notice("🤖", std::move(text), fmt::format("agent-result-{}", r.result_num), secs,
                   true);
        }
    }

    if (background && now - last_job_reminder_ >= timings.job_reminder_interval) {
        last_job_reminder_ = now;
        for (const auto& job : background->jobs->running()) {
            if (announced_job_ids_.count(job.id)) continue;
            auto secs = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now - job.started_at).count());
            auto text = fmt::format(
                "⏳ Background job `{}` still running after {}.\n- Command: {}\n- Description: "
                "{}\n- Use `run_background` with operation=result and id={} to check status.",
                job.id, duration_text(secs, true), job.command, job.description, job.id);
            notice("⏳", std::move(text), job.id, secs, false);
        }
    }
}

}  // namespace zv::core
