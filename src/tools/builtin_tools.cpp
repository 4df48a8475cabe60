// The built-in tool set the engine starts with. The tools of the other workspace, shell, backup
// and web modules join here as they land; a tool whose own category understates what it does is
// registered through with_category (chrome_agent acts on pages: SideEffect). Building the set
// also installs the file backups that the file-changing tools take.
#include "tools/builtin_tools.hpp"

#include "config/config.hpp"
#include "config/exec_settings.hpp"
#include "tools/ask_user.hpp"
#include "tools/browser/chrome_agent.hpp"
#include "tools/files/checkpoint.hpp"
#include "tools/files/edit_file.hpp"
#include "tools/files/file_backup.hpp"
#include "tools/files/multi_edit.hpp"
#include "tools/files/notebook_edit.hpp"
#include "tools/files/read_file.hpp"
#include "tools/files/undo_file.hpp"
#include "tools/files/write_file.hpp"
#include "tools/plan_task.hpp"
#include "tools/search/glob.hpp"
#include "tools/search/grep.hpp"
#include "tools/search/ls.hpp"
#include "tools/shell/exec_shell.hpp"
#include "tools/web/browser_fetch.hpp"
#include "tools/web/image_to_text.hpp"
#include "tools/web/pdf_text.hpp"
#include "tools/web/web_fetch.hpp"

namespace zv::tools {

namespace {

// Assembles the registry of built-in tools from an optional configuration, and can wrap a tool so
// that it reports another category. builtin_tools first derives the shell policy and installs the
// backup hook and the PDF extractor, then creates and registers the tools. A null configuration is
// allowed throughout and leaves the defaults in place. The wrapper passes its calls on to the tool
// it shares ownership of and answers only the category itself.
class CategoryOverride final : public Tool {
  public:
    CategoryOverride(std::shared_ptr<Tool> inner, ToolCategory c)
        : inner_(std::move(inner)), category_(c) {}
    std::string name() const override { return inner_->name(); }
    std::string description() const override { return inner_->description(); }
    nlohmann::json input_schema() const override { return inner_->input_schema(); }
    ToolCategory category() const override { return category_; }
    // Still the inner tool's answer for these arguments; overriding the category does not change
    // it. A virtual method added to Tool with a default body has to be forwarded here as well, or
    // the wrapped tool would answer with that default.
    Effect effect(const nlohmann::json& args) const override { return inner_->effect(args); }
    bool daily_disabled() const override { return inner_->daily_disabled(); }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override {
        return inner_->execute(std::move(args), cancel);
    }

  private:
    std::shared_ptr<Tool> inner_;
    ToolCategory category_;
};

}  // namespace

// The result keeps the inner tool's name and schema, so it registers under the same name. Only the
// Tool interface can be reached through it, so any setup specific to the inner type must come
// first.
std::shared_ptr<Tool> with_category(std::shared_ptr<Tool> tool, ToolCategory category) {
    return std::make_shared<CategoryOverride>(std::move(tool), category);
}

// The plan made here is handed to the tool set and not to the caller. A caller that has to share
// the plan with update_task calls builtin_tools with its own.
ToolRegistry ToolRegistry::with_builtin_tools(const config::Config* config) {
    return builtin_tools(std::make_shared<ActivePlan>(), config);
}

ToolRegistry builtin_tools(std::shared_ptr<ActivePlan> plan, const config::Config* config) {
    // Without a configuration the shell runs under the policy's own defaults.
    ExecPolicy policy;
    if (config) {
        policy.security = config::parse_exec_security(config->tools.security);
        policy.ask = config::parse_exec_ask(config->tools.ask);
        policy.allowlist = config->tools.allowlist;
        // Set only when there is a configuration; without one this call leaves the backup limit as
        // it was.
        backups::set_backup_limit(config->max_file_backups);
    }
    backups::install_backup_hook();
    set_pdf_text_extractor(extract_pdf_text);

    BrowserFetchConfig browser;
    if (config) {
        // Filled by position, so the order must follow the fields of BrowserFetchConfig. Swapping
        // two values of the same type, such as the proxy and its exceptions, would still compile.
        browser = {config->browser_path, config->proxy_url, config->no_proxy,
                   config->search_provider, config->search_base_url};
    }

    ToolRegistry r;
    // The policy is moved into the tool, so it must be complete by now and must not be read
    // afterwards.
    r.register_tool(std::make_shared<ExecShellTool>(std::move(policy)));
    r.register_tool(std::make_shared<UndoFileTool>());
    r.register_tool(std::make_shared<WriteFileTool>());
    r.register_tool(std::make_shared<GlobTool>());
    r.register_tool(std::make_shared<GrepTool>());
    r.register_tool(std::make_shared<LsTool>());
    // The default limits are spelled out only because the proxy exceptions come after them in the
    // argument list.
    r.register_tool(std::make_shared<WebFetchTool>(config ? config->proxy_url : std::nullopt,
                                                   WebFetchLimits{},
                                                   config ? config->no_proxy : std::nullopt));
    r.register_tool(std::make_shared<BrowserFetchTool>(std::move(browser)));
    // It clicks, submits forms and runs scripts, so every call goes through approval.
    auto chrome =
        std::make_shared<ChromeAgent>(config ? config->browser_path : std::nullopt, std::nullopt,
                                      std::nullopt, config ? !config->chrome_headless : false);
    // Has to come before the wrapping: the next line moves the pointer away, and the wrapper has
    // no set_upstream_proxy.
    if (config) chrome->set_upstream_proxy(config->proxy_url, config->no_proxy);
    r.register_tool(with_category(std::move(chrome), ToolCategory::SideEffect));
    r.register_tool(std::make_shared<ImageToTextTool>());
    r.register_tool(std::make_shared<MultiEditTool>());
    r.register_tool(std::make_shared<CreatePlanTool>());
    // Last use of `plan`, so it is moved. The tool then shares the very object the caller may
    // still hold, and changes to it are seen on both sides.
    r.register_tool(std::make_shared<UpdateTaskTool>(std::move(plan)));
    r.register_tool(std::make_shared<ReadFileTool>());
    r.register_tool(std::make_shared<EditTool>());
    r.register_tool(std::make_shared<NotebookEditTool>());
    r.register_tool(std::make_shared<AskUserTool>());
    r.register_tool(std::make_shared<CheckpointTool>());
    return r;
}

// Made apart from builtin_tools because it needs the caller's job lister and notifier; the caller
// registers the result itself. `reported` may be left empty, as the declaration's default does,
// and is passed on as given.
std::shared_ptr<Tool> make_wait_tool(JobLister jobs, std::shared_ptr<Notify> notifier,
                                     JobMarker reported) {
    return std::make_shared<WaitTool>(std::move(jobs), std::move(notifier), std::chrono::seconds(1),
                                      std::move(reported));
}

}  // namespace zv::tools
