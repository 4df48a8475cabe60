// The project introduction: after a turn that stored a memory, the model writes a short
// introduction of the project, kept in the store for the daily synthesis. It is bookkeeping: it
// runs beside the operation loop and the next command never waits for it. One is written at most
// once a day (UTC) per project, unless the project's kind (its marker files) changed since the
// stored one was written.
#include "context/project_intro.hpp"

#include <fmt/format.h>

#include "core/engine.hpp"
#include "persistence/timestamp.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace zv::core {

void Engine::handle_generate_project_intro(const std::string& project_id,
                                           const std::string& project_name,
                                           const std::string& project_path) {
    auto& elog = zv::log::get("zorvinta_core::engine");
    auto& glog = zv::log::get("zorvinta_core::project_intro_generator");
    // The generator exists only where the introduction can be stored.
    if (!persist_tx) {
        elog.warn("ProjectIntro: handler called but generator is None — skipping");
        return;
    }
    std::error_code ec;
    auto dir = project_path.empty() ? std::filesystem::current_path(ec)
                                    : std::filesystem::path(project_path);
    auto tech_stack = detect_project_type(dir);
    auto today = persistence::now_timestamp().substr(0, 10);
    if (auto known = intro_known_.find(project_id);
        known != intro_known_.end() && known->second == std::pair{today, tech_stack}) {
        elog.debug("ProjectIntro: today's introduction of project={} is current — skipping",
                   project_name);
        return;
    }
    if (side_running(SideKind::ProjectIntro)) {
        elog.debug("ProjectIntro: an introduction is being written — skipping");
        return;
    }
    const auto model_id = secondary_model.value_or(model);
    elog.info("ProjectIntro: generating for project={} (id={}) model={} tech_stack={}",
              project_name, project_id, model_id, tech_stack);
    auto prompt = context::build_project_intro_prompt(project_name, project_path, tech_stack, {});
    glog.info("ProjectIntroGenerator: calling LLM model={} prompt_len={} timeout={}s", model_id,
              prompt.size(),
              std::chrono::duration_cast<std::chrono::seconds>(timings.intro_timeout).count());
    SideOutcome seed;
    seed.project_id = project_id;
    seed.project_name = project_name;
    seed.tech_stack = std::move(tech_stack);
    seed.day = std::move(today);
    start_side_call(SideKind::ProjectIntro, std::move(prompt), 512, timings.intro_timeout,
                    std::move(seed));
}

void Engine::store_project_intro(SideOutcome& o) {
    auto& elog = zv::log::get("zorvinta_core::engine");
    auto& glog = zv::log::get("zorvinta_core::project_intro_generator");
    if (o.current) {
        elog.info("ProjectIntro: today's introduction of project={} is stored — skipping",
                  o.project_name);
        intro_known_[o.project_id] = {o.day, o.tech_stack};
        return;
    }
    const auto& r = o.reply;
    std::string error;
    switch (r.status) {
        case AuxReply::Status::TimedOut:
            error = "ProjectIntroGenerator: LLM call timed out";
            break;
        case AuxReply::Status::Failed:
            error = "ProjectIntroGenerator: LLM API error: " + r.error;
            break;
        case AuxReply::Status::Cancelled:
            error = "ProjectIntroGenerator: cancelled";
            break;
        case AuxReply::Status::Answered:
            // The text read before a broken stream is dropped: half an introduction is none.
            if (!r.stream_error.empty())
                error = "ProjectIntroGenerator: stream error: " + r.stream_error;
            else if (r.text.empty())
                error = "ProjectIntroGenerator: empty LLM response";
            break;
    }
    if (!error.empty()) {
        elog.warn("ProjectIntro: generation failed: {}", error);
        return;
    }
    auto intro = std::string(trim_unicode(r.text));
    if (!persist_tx || !persist_tx->send(persistence::msg::SaveProjectIntro{
                           o.project_id, intro, o.tech_stack, "unknown", std::nullopt})) {
        elog.warn("ProjectIntro: the store is gone, introduction for {} not saved", o.project_name);
        return;
    }
    intro_known_[o.project_id] = {o.day, o.tech_stack};
    glog.info("ProjectIntroGenerator: intro generated for project {} (id={})", o.project_name,
              o.project_id);
    record_usage(UsageScenario::ProjectIntro, o.model_id, r.input_tokens, r.output_tokens,
                 asked_in(o));
}

}  // namespace zv::core
