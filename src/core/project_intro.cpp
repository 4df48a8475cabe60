// The project introduction: after a turn that stored a memory, the model writes a short
// introduction of the project, kept in the store for the daily synthesis. It runs on the
// operation loop after the turn; commands sent meanwhile wait, a Cancel cuts it short.
#include "context/project_intro.hpp"

#include <fmt/format.h>

#include "core/engine.hpp"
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
    const auto model_id = secondary_model.value_or(model);
    elog.info("ProjectIntro: generating for project={} (id={}) model={} tech_stack={}",
              project_name, project_id, model_id, tech_stack);
    auto prompt = context::build_project_intro_prompt(project_name, project_path, tech_stack, {});
    glog.info("ProjectIntroGenerator: calling LLM model={} prompt_len={} timeout={}s", model_id,
              prompt.size(),
              std::chrono::duration_cast<std::chrono::seconds>(timings.intro_timeout).count());

    auto via = classifier.client() ? classifier.client() : provider;
    auto r = aux_request(via, model_id, std::move(prompt), 512, AuxWait::PostTurn,
                         timings.intro_timeout, std::nullopt);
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
            if (r.text.empty()) error = "ProjectIntroGenerator: empty LLM response";
            break;
    }
    if (!error.empty()) {
        elog.warn("ProjectIntro: generation failed: {}", error);
        return;
    }
    auto intro = std::string(trim_unicode(r.text));
    if (!persist_tx->send(persistence::msg::SaveProjectIntro{project_id, intro, tech_stack,
                                                             "unknown", std::nullopt})) {
        elog.warn("ProjectIntro: the store is gone, introduction for {} not saved", project_name);
        return;
    }
    glog.info("ProjectIntroGenerator: intro generated for project {} (id={})", project_name,
              project_id);
    record_usage(UsageScenario::ProjectIntro, model_id, r.input_tokens, r.output_tokens);
}

}  // namespace zv::core
