// What a finished turn leaves for later turns: the extracted memory, sent to persistence, and the
// request for a project introduction that the operation loop serves after the turn.
#include <filesystem>

#include "context/memory_extract.hpp"
#include "core/engine.hpp"
#include "core/engine_log.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace zv::core {

void Engine::remember_turn(const TurnPlace& place, const std::string& prompt,
                           const std::string& answer,
                           const context::ClassificationResult& classification) {
    if (!memory_enabled) return;
    auto memory = context::extract_memory(prompt, answer, classification);
    if (!persist_tx || !memory) return;
    const bool user_scope = memory->memory_type == persistence::MemoryType::UserProfile;
    persist_tx->send(
        persistence::msg::SaveMemory{std::move(memory->summary), std::move(memory->full_content),
                                     user_scope ? "user" : "project", place.session_id,
                                     place.project_id, memory->memory_type, memory->domain});
    lg().debug("Engine: memory extracted and dispatched");
    request_project_intro();
}

void Engine::request_project_intro() {
    // The introduction generator exists exactly when the engine has persistence.
    const bool has_generator = persist_tx.has_value();
    if (!has_generator || !project_id) {
        lg().debug("ProjectIntro: trigger skipped — generator={}, project_id={}", has_generator,
                   project_id.value_or("None"));
        return;
    }
    std::string name = "unknown", path;
    if (!scope_folders.empty()) {
        path = scope_folders.front().string();
        auto file = scope_folders.front().filename().string();
        if (!file.empty() && is_valid_utf8(file)) name = file;
    }
    lg().info("ProjectIntro: trigger — sending GenerateProjectIntro for project={} (id={})", name,
              *project_id);
    // Only this thread drains the channel, so waiting for room here would wait for ever: a full
    // channel drops the request (one is asked for after every remembered turn anyway).
    if (self_op_tx.try_send(types::op::GenerateProjectIntro{*project_id, name, path}) ==
        TrySend::Full)
        lg().warn("ProjectIntro: self-operation channel full, introduction request dropped");
}

}  // namespace zv::core
