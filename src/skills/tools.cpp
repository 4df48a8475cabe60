// run_skill and install_skill through the tool registry. The engine answers run_skill inside its
// own turn loop; this path serves every other caller.
#include "skills/tools.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "tools/effect_args.hpp"
#include "tools/registry.hpp"
#include "types/debug.hpp"

namespace zv::skills {

using tools::ToolError;
using tools::ToolResult;

namespace {

// Runs the two skill tools against a SkillStore. RunSkillTool::execute looks a skill up by name
// and returns either its formatted text or, for a subagent skill, an error carrying a marker
// string. InstallSkillTool::execute fills in defaults, builds the file text with install_file_text
// and hands it to the store. Each tool's effect describes the same call without performing it, so
// its name and scope handling has to stay in step with execute. The pointer string_arg returns
// points into the JSON it was given and is null for a missing or non-string value.
const std::string* string_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

std::string inline_skill_text(const Skill& skill) {
    // An empty description leaves its slot empty but keeps the blank lines around it, so the
    // heading and the rule stay apart.
    std::string desc = skill.description.empty() ? "" : "*" + skill.description + "*";
    // A skill is a file: no secret written into it reaches the model.
    return types::redact_prompt_text(
        fmt::format("## Skill: {}\n\n{}\n\n---\n{}", skill.name, desc, skill.body));
}

// The three header values pass through yaml_scalar, since a colon or line break in a plain value
// could change how the front matter reads. The content goes in as given, below the closing rule
// and a blank line.
std::string install_file_text(std::string_view name, std::string_view description,
                              std::string_view run_as, std::string_view content) {
    return fmt::format("---\nname: {}\ndescription: {}\nrunAs: {}\n---\n\n{}\n", yaml_scalar(name),
                       yaml_scalar(description), yaml_scalar(run_as), content);
}

std::string RunSkillTool::description() const {
    return "Execute a skill (playbook) by name. Skills are reusable workflow templates. For inline "
           "skills the body is returned as a tool result. For subagent skills an isolated agent "
           "is spawned automatically.";
}

nlohmann::json RunSkillTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"name",
               {{"type", "string"},
                {"description", "Skill name to execute (e.g. 'review', 'explore')"}}},
              {"arguments",
               {{"type", "string"}, {"description", "Task description or input for the skill"}}}}},
            {"required", {"name", "arguments"}}};
}

// A missing name, an unknown skill and a subagent skill all come back as execution errors; an
// inline skill is the one successful result.
ToolResult RunSkillTool::execute(nlohmann::json args, const CancelFlag&) const {
    const std::string* name = string_arg(args, "name");
    if (!name) return err(ToolError::execution("Missing required 'name' argument"));
    auto skill = store_.find(*name);
    if (!skill) return err(ToolError::execution(fmt::format("Skill '{}' not found", *name)));
    // This path starts no agent itself. A skill named explore with the description Look around
    // yields the error text __SKILL_SUBAGENT__::explore::Look around.
    if (skill->run_as == SkillRunAs::Subagent) {
        return err(ToolError::execution(
            fmt::format("__SKILL_SUBAGENT__::{}::{}", skill->name, skill->description)));
    }
    return inline_skill_text(*skill);
}

std::string InstallSkillTool::description() const {
    return "Create a new skill from the conversation. Saves a Markdown file with YAML frontmatter. "
           "The skill becomes available immediately via run_skill or /skill.";
}

// runAs is the one property left out of the required list, and execute then falls back to inline.
nlohmann::json InstallSkillTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"name",
           {{"type", "string"},
            {"description", "Skill name (alphanumeric, hyphens, underscores, dots allowed)"}}},
          {"description",
           {{"type", "string"}, {"description", "One-line description shown in the skills index"}}},
          {"runAs",
           {{"type", "string"},
            {"enum", {"inline", "subagent"}},
            {"description",
             "Execution mode: inline (body injected into context) or subagent (isolated loop)"}}},
          {"content",
           {{"type", "string"}, {"description", "Full Markdown body — the playbook instructions"}}},
          {"scope",
           {{"type", "string"},
            {"enum", {"project", "user"}},
            {"description",
             "Where to save: 'project' (.zorvinta/skills/) or 'user' (~/.zorvinta/skills/)"}}}}},
        {"required", {"name", "description", "content", "scope"}}};
}

// Only name and content stop the call when absent. A missing description becomes an empty text and
// a missing runAs becomes inline. Whether the name itself is acceptable is left to the store.
ToolResult InstallSkillTool::execute(nlohmann::json args, const CancelFlag&) const {
    const std::string* name = string_arg(args, "name");
    if (!name) return err(ToolError::execution("Missing required 'name' argument"));
    const std::string* desc = string_arg(args, "description");
    const std::string* run_as = string_arg(args, "runAs");
    const std::string* content = string_arg(args, "content");
    if (!content) return err(ToolError::execution("Missing required 'content' argument"));
    const std::string* scope_arg = string_arg(args, "scope");
    // Anything but the exact text user means the project scope, including a missing scope. The
    // effect method makes the same choice, so change both together; otherwise the declared write
    // would name another folder than the one installed into.
    SkillScope scope = scope_arg && *scope_arg == "user" ? SkillScope::User : SkillScope::Project;
    std::string text =
        install_file_text(*name, desc ? *desc : "", run_as ? *run_as : "inline", *content);
    auto path = store_.install(*name, scope, text);
    if (!path) {
        return err(ToolError::execution(
            fmt::format("Failed to create skill '{}': {}", *name, path.error().display())));
    }
    // The interface runs a skill with `/skill run <name>`: the bare `/skill <name>` only answers
    // that it is deprecated, so the model is pointed to the command that works.
    return fmt::format(
        "Skill '{}' created at:\n{}\n\nIt is now available for use via `run_skill` or `/skill "
        "run {}`.",
        *name, path_text(*path), *name);
}

// The tools take the store by value, so the caller's store may go away after registration.
void register_skill_tools(tools::ToolRegistry& registry, const SkillStore& store) {
    registry.register_tool(std::make_shared<RunSkillTool>(store));
    registry.register_tool(std::make_shared<InstallSkillTool>(store));
    log::get("zorvinta_core::engine")
        .info("Engine: registered skill tools (run_skill, install_skill)");
}

// A skill that runs as a sub-agent starts a run; an inline one hands its text back.
tools::Effect RunSkillTool::effect(const nlohmann::json& args) const {
    tools::Effect e;
    // An unknown name leaves the effect at its defaults: no run started and no file read.
    auto skill = store_.find(tools::effect_string_arg(args, "name"));
    if (skill && skill->run_as == SkillRunAs::Subagent)
        e.starts_run = true;
    else if (skill && !skill->path.empty())
        e.reads.push_back(skill->path);
    return e;
}

// The skill's file in the scope's skills folder: one of the assistant's own files, read by later
// runs as instructions.
tools::Effect InstallSkillTool::effect(const nlohmann::json& args) const {
    tools::Effect e;
    // Set before the folder is resolved, so the call counts as touching the assistant's own files
    // even when no write path can be given.
    e.own_files = true;
    const auto name = tools::effect_string_arg(args, "name");
    auto scope =
        tools::effect_string_arg(args, "scope") == "user" ? SkillScope::User : SkillScope::Project;
    // The folder lookup can fail, and an empty name would give just .md; in both cases the write
    // list stays empty. For the name review the entry is review.md in the scope's folder.
    if (auto dir = store_.skill_dir_for_scope(scope); dir && !name.empty())
        e.writes.push_back((*dir / (name + ".md")).string());
    return e;
}

}  // namespace zv::skills
