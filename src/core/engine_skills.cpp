// The interface's skill and persona commands: each calls the skill or persona store once and
// answers with events; a persona switch starts the conversation afresh.
#include <fmt/format.h>

#include "agent/agent_def.hpp"
#include "core/engine.hpp"
#include "core/engine_log.hpp"
#include "runtime/log.hpp"
#include "skills/tools.hpp"

namespace zv::core {

namespace {

// Only Subagent is told apart: a mode added later would read as "inline" until it gets a case
// here. The view points at a literal, so it stays valid after the call.
std::string_view run_mode_text(skills::SkillRunAs r) {
    return r == skills::SkillRunAs::Subagent ? "subagent" : "inline";
}

// The capital form serves the Markdown page of one skill; the lower-case form goes into the list
// text and its rows.
std::string_view scope_text(skills::SkillScope s, bool capital) {
    switch (s) {
        case skills::SkillScope::Project:
            return capital ? "Project" : "project";
        case skills::SkillScope::User:
            return capital ? "User" : "user";
        case skills::SkillScope::Builtin:
            return capital ? "Builtin" : "builtin";
    }
    // Reached only when the value is none of the scopes above. With no default label, a compiler
    // can still warn when a new scope lacks a case.
    return "";
}

}  // namespace

// ---- Skills ----

void Engine::handle_skill_list() {
    // A missing store is treated as an empty one, so both give the same two answers below.
    auto all = skill_store ? skill_store->load_all() : std::vector<skills::Skill>{};
    if (all.empty()) {
        emit(
            types::ev::StatusUpdate{"No skills found. Create one with `install_skill` or place a "
                                    "`.md` file in `.zorvinta/skills/`."});
        // The empty result follows the hint, so a list request is answered with a SkillListResult
        // whether or not there are skills.
        emit(types::ev::SkillListResult{"No skills found.", {}});
        return;
    }
    // The same skills are built up twice in one pass, as text to read and as structured rows, so
    // both keep the order of load_all.
    std::string output = "Available skills:";
    std::vector<types::SkillInfo> infos;
    infos.reserve(all.size());
    for (const auto& s : all) {
        // Each row begins with its line break, so the text ends without one. A project skill
        // "lint" that runs inline starts its row as "lint [inline] (project)".
        output += fmt::format("\n  {} [{}] ({}) \xE2\x80\x94 {}", s.name, run_mode_text(s.run_as),
                              scope_text(s.scope, false), s.description);
        if (!s.hides.empty()) output += " (hides " + types::hides_text(s.hides) + ")";
        // The values are matched by position. Scope and mode are both plain strings, so swapping
        // them would still compile.
        infos.push_back(types::SkillInfo{s.name, s.description,
                                         std::string(scope_text(s.scope, false)),
                                         std::string(run_mode_text(s.run_as)), s.path, s.model,
                                         s.allowed_tools, s.daily_disabled, s.hides});
    }
    emit(types::ev::SkillListResult{std::move(output), std::move(infos)});
}

// With no store the lookup counts as a miss. A miss is answered by a status line alone, with no
// SkillShowResult.
void Engine::handle_skill_show(const std::string& name) {
    auto s = skill_store ? skill_store->find(name) : std::nullopt;
    if (!s) {
        emit(types::ev::StatusUpdate{fmt::format("Skill '{}' not found", name)});
        return;
    }
    // The body is passed as an argument, not as part of the format string, so braces in it come
    // out unchanged.
    emit(types::ev::SkillShowResult{fmt::format(
        "## Skill: {}\n\n- Mode: {}\n- Scope: {}\n- Path: {}\n- Description: {}\n\n---\n\n{}",
        s->name, run_mode_text(s->run_as), scope_text(s->scope, true), s->path, s->description,
        s->body)});
}

void Engine::handle_skill_install(const types::op::SkillInstall& op) {
    // Only the exact text "user" picks the user scope; an empty or unknown value installs into the
    // project.
    auto scope = op.scope == "user" ? skills::SkillScope::User : skills::SkillScope::Project;
    // Values are written so that they read back as given and cannot add keys to the file.
    // A skill without a description is left out of the index: it gets one to edit.
    auto description = op.description.empty()
                           ? fmt::format("The {} skill (edit this description)", op.name)
                           : op.description;
    auto text = skills::install_file_text(op.name, description, op.run_as, op.content);
    // Both branches must have one type, so a missing store is written as a failed Result and takes
    // the same error path as a failed install.
    auto path = skill_store
                    ? skill_store->install(op.name, scope, text)
                    : Result<std::filesystem::path, skills::SkillError>(
                          err(skills::SkillError{skills::SkillError::Kind::Io, "no skill store"}));
    if (!path) {
        emit(types::ev::SkillError{
            fmt::format("Failed to install skill '{}': {}", op.name, path.error().display())});
        return;
    }
    emit(types::ev::SkillInstalled{op.name});
    emit(types::ev::StatusUpdate{
        fmt::format("Skill '{}' created at {}\nAdd its Markdown body by editing that file.",
                    op.name, skills::path_text(*path))});
}

void Engine::handle_skill_delete(const std::string& name) {
    // Here a missing store counts as NotFound for this name, where an install reports it as Io.
    auto done = skill_store ? skill_store->remove(name)
                            : Status<skills::SkillError>(err(
                                  skills::SkillError{skills::SkillError::Kind::NotFound, name}));
    if (!done) {
        emit(types::ev::SkillError{
            fmt::format("Failed to delete skill '{}': {}", name, done.error().display())});
        return;
    }
    emit(types::ev::SkillDeleted{name});
    emit(types::ev::StatusUpdate{fmt::format("Skill '{}' deleted", name)});
}

// ---- Personas ----

namespace {

// The persona rows for an event; a failed listing gives no rows.
std::vector<types::PersonaTabInfo> rows_or_empty(const std::filesystem::path& dir) {
    // The error is dropped without a log line. handle_persona_list therefore asks for the rows
    // itself, to tell a failure from an empty list.
    auto rows = persona_tab_infos(dir);
    return rows ? std::move(rows).value() : std::vector<types::PersonaTabInfo>{};
}

}  // namespace

// Callers set active_persona first and come here only once the switch is certain. The turn number
// is fetched again, not set to zero.
void Engine::restart_conversation() {
    messages.clear();
    turn_seq = fetch_max_turn_seq();
}

void Engine::handle_persona_activate(const std::string& id) {
    // Matches only a loaded persona. A built-in one leaves active_persona empty, so asking for it
    // again passes this check and restarts the conversation.
    if (active_persona && active_persona->id == id) {
        lg().info("Engine: already active persona {}, ignoring", id);
        return;
    }
    // A built-in persona needs no file: an empty active_persona stands for it.
    if (types::is_builtin_persona_id(id)) {
        active_persona.reset();
    } else {
        auto loaded = load_persona(personas_folder, id);
        // Loading can fail in two ways, by an error or by finding nothing. Both end up here, so
        // one exit answers them, with the old persona and its conversation untouched.
        std::optional<types::PersonaError> failure;
        if (!loaded) {
            lg().warn("Engine: PersonaActivate failed to load '{}': {}", id,
                      loaded.error().display());
            failure = loaded.error();
        } else if (!*loaded) {
            lg().warn("Engine: PersonaActivate \xE2\x80\x94 persona '{}' not found", id);
            failure = types::PersonaError::not_found(id);
        }
        if (failure) {
            // The user asked for a switch: say why it did not happen.
            emit(types::ev::Error{types::ErrorKind::Internal,
                                  fmt::format("Persona activate failed: {}", failure->display()),
                                  true});
            return;
        }
        // The first star opens the Result and the second the optional; both were checked above.
        active_persona = std::move(**loaded);
    }
    restart_conversation();
    // Read after the switch, since an empty active_persona is what selects the name "Coder".
    std::string name = active_persona ? active_persona->name : std::string("Coder");
    emit(types::ev::PersonaActivated{id, std::move(name), rows_or_empty(personas_folder)});
    lg().info("Engine: switched to persona '{}', turn_seq={}", id, turn_seq);
}

void Engine::handle_persona_deactivate() {
    // With no persona loaded there is nothing to leave: the conversation is kept and no event is
    // sent.
    if (!active_persona) return;
    active_persona.reset();
    restart_conversation();
    emit(types::ev::PersonaDeactivated{rows_or_empty(personas_folder)});
    lg().info("Engine: deactivated persona, reverted to Coder, turn_seq={}", turn_seq);
}

void Engine::handle_persona_promote(const std::string& agent_name) {
    // The user's agent definitions only: a built-in agent cannot be promoted.
    AgentLoader loader = persona_agent_loader;
    // A loader that is already set takes precedence; otherwise one is built over agents_dir.
    if (!loader) {
        // The folder is captured by copy. The return type is spelled out because the branches
        // return different types: an error, an empty optional for "no such agent", or a filled
        // one.
        loader = [dir = agents_dir](
                     std::string_view name) -> Result<std::optional<PersonaSource>, std::string> {
            // Having no agents folder counts as the agent not being found, not as an error.
            if (!dir) return std::optional<PersonaSource>();
            agent::AgentManager manager(*dir);
            auto def = manager.load(name);
            if (!def) return err(def.error().display());
            if (!*def) return std::optional<PersonaSource>();
            auto& a = **def;
            return std::optional(
                PersonaSource{a.name, a.description, a.system_prompt, a.model, a.tools});
        };
    }
    auto p = promote_agent_to_persona(personas_folder, agent_name, loader);
    if (!p) {
        // Built once for both the log and the event, and logged first because the emit moves it
        // away.
        auto message = fmt::format("Persona promote failed: {}", p.error().display());
        lg().warn("Engine: {}", message);
        emit(types::ev::Error{types::ErrorKind::Internal, std::move(message), false});
        return;
    }
    emit(types::ev::PersonaPromoted{p->id, p->name, rows_or_empty(personas_folder)});
}

void Engine::handle_persona_demote(const std::string& id) {
    auto done = demote_persona(personas_folder, id);
    // A failure is an Error and no PersonaDemoted: the interface shows that event as done.
    if (!done) {
        lg().warn("Engine: PersonaDemote failed: {}", done.error().display());
        emit(types::ev::Error{types::ErrorKind::Internal,
                              fmt::format("Persona demote failed: {}", done.error().display()),
                              true});
        return;
    }
    // The rows are read after the demotion, so they reflect it. If that listing fails, the event
    // still goes out, with no rows.
    emit(types::ev::PersonaDemoted{id, rows_or_empty(personas_folder)});
}

void Engine::handle_persona_delete(const std::string& id) {
    auto done = delete_persona_file(personas_folder, id);
    // A failure is an Error and no PersonaDeleted: the interface shows that event as done.
    if (!done) {
        lg().warn("Engine: PersonaDelete failed: {}", done.error().display());
        emit(types::ev::Error{types::ErrorKind::Internal,
                              fmt::format("Persona delete failed: {}", done.error().display()),
                              true});
        return;
    }
    // As with a demotion, the rows are listed only once the delete has succeeded.
    emit(types::ev::PersonaDeleted{id, rows_or_empty(personas_folder)});
}

void Engine::handle_persona_list() {
    auto rows = persona_tab_infos(personas_folder);
    // A failed listing is only logged and sends no event, whereas a successful one is sent even if
    // it has no rows.
    if (!rows) {
        lg().warn("Engine: PersonaList failed: {}", rows.error().display());
        return;
    }
    emit(types::ev::PersonaListResult{std::move(rows).value()});
}

}  // namespace zv::core
