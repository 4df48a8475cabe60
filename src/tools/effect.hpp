// What a call will do, as its tool declares it from the call's arguments: one vocabulary for every
// tool, built-in, MCP or agent. The gate's rules (Plan, the grant, governance's unasked set,
// approval) read this declaration and never a tool's name.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zv::tools {

// The browser found (its helpers in its own folder, and the small shell that watches its group).
inline constexpr const char* kBrowserProgram = "the browser";
// This program started again as a capped decoder (PDF text).
inline constexpr const char* kSelfProgram = "this program";

struct Effect {
    // The tool cannot say what the call does: asked where someone can be asked, else refused.
    bool unknown = false;
    std::vector<std::string> reads;   // files or folders read, as the tool will open them
    std::vector<std::string> writes;  // files written (the rules judge each on its real target)
    // Writes among the assistant's own files (rules, skills, agents, personas, configuration,
    // hooks) whatever the written paths look like; plans and the workspace are not.
    bool own_files = false;
    // Why `own_files` was set when the arguments name none of those files: an own file has
    // another name (a hard link) the command may reach by a name no reading sees. "" otherwise.
    std::string own_files_reason;
    bool work_tree = false;              // rewrites the work tree as a whole (a restore)
    bool stash = false;                  // adds or drops stash entries
    bool drops_saved = false;            // drops saved work (a checkpoint's stash entry)
    bool backups = false;                // drops the saved versions of files
    std::optional<std::string> command;  // a command run by a shell
    std::vector<std::string> hosts;      // hosts read from: "host:port", "search", "the open pages"
    // Programs the tool runs by design, besides a command: "rg", "git", "tesseract", or one of
    // the two names below that stand for more than one file.
    std::vector<std::string> programs;
    std::optional<std::string> server;  // an MCP server called with the call's arguments
    bool starts_run = false;            // starts a run (the gate resolves its definition)
    bool page_script = false;           // runs a script or acts in a page (it can send requests)
    bool asks_user = false;             // puts a question to the user
    bool plan = false;                  // changes the session's plan (kept in the plans folder)
    bool governance = false;            // changes governance's plan and task state
    // The program's own bookkeeping the call writes besides what it declares above: a changed
    // file's saved versions under .zorvinta/backups and the line in .git/info/exclude that keeps
    // them out of git. No rule judges it (they are kept for the user, never read as
    // instructions); it is declared so that nothing the call writes goes unsaid.
    std::vector<std::string> bookkeeping;

    static Effect unknown_effect() {
        Effect e;
        e.unknown = true;
        return e;
    }
    static Effect reading(std::string path) {
        Effect e;
        if (!path.empty()) e.reads.push_back(std::move(path));
        return e;
    }
    static Effect writing(std::string path) {
        Effect e;
        if (!path.empty()) e.writes.push_back(std::move(path));
        return e;
    }
    // Reads at most: nothing written, run, called, started or asked.
    bool reads_only() const {
        return !unknown && writes.empty() && !own_files && !work_tree && !stash && !drops_saved &&
               !backups && !command && !server && !starts_run && !page_script && !plan &&
               !governance;
    }
};

}  // namespace zv::tools
