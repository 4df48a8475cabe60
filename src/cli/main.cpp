// The program's entry: log outputs and the panic hook first, then the command line, then the
// subcommands or the interactive interface. Exit statuses: 0 success, 1 error, 2 command line,
// 101 panic.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/app.hpp"
#include "app_state/reducer.hpp"
#include "cli/cli_args.hpp"
#include "cli/commands.hpp"
#include "cli/log_setup.hpp"
#include "cli/overrides.hpp"
#include "cli/panic.hpp"
#include "cli/tunnel_command.hpp"
#include "config/config.hpp"
#include "config/program_secrets.hpp"
#include "persistence/journal.hpp"
#include "platform/bounded_child.hpp"
#include "platform/child_env.hpp"
#include "platform/descendants.hpp"
#include "platform/known_secrets.hpp"
#include "platform/live_groups.hpp"
#include "platform/paths.hpp"
#include "platform/reaper.hpp"
#include "runtime/log.hpp"
#include "runtime/stragglers.hpp"
#include "runtime/unicode_class.hpp"
#include "tui/terminal.hpp"

namespace {

using namespace zv::cli;
using zv::ok;
using zv::Status;

// The print-and-exit paths end here: output that never reached standard output (a full disk, a
// closed pipe end) is a failure, not a success.
int output_written(int status) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    std::fprintf(stderr, "Error: cannot write to standard output: %s\n",
                 errno ? std::strerror(errno) : "write failed");
    return status == 0 ? 1 : status;
}

int run(int argc, char** argv) {
    std::filesystem::path profile = zv::platform::profile_dir().value_or(std::filesystem::path());
    std::filesystem::path log_dir = profile / ".zorvinta" / "logs";

    std::vector<std::string> args(argv, argv + argc);
    auto parsed = parse_cli(args);
    // Read now: what every process of the machine can see of this one holds no key from here on.
    forget_secret_arguments(argc, argv);
    for (auto& a : args) std::fill(a.begin(), a.end(), '\0');

    LogSetupOptions opts;
    // Nothing drains forwarded lines under `tunnel start`, which may run for days.
    if (auto* c = std::get_if<Cli>(&parsed); c && c->command)
        if (auto* t = std::get_if<TunnelCommand>(&c->command->v))
            opts.forward = !std::holds_alternative<TunnelCommand::Start>(t->v);
    // Made private beneath the profile folder by the log set-up, which names it on failure.
    opts.log_dir = log_dir;
    opts.log_anchor = profile;
    opts.filter_directives = process_env("SPDLOG_LEVEL").value_or("");
    const char* no_color = std::getenv("NO_COLOR");
    opts.colour = colour_enabled(no_color);
    std::optional<LogGuard> guard;
    try {
        guard.emplace(install_log_outputs(opts));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 101;
    }
    install_panic_hook();

    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        return output_written(exit->status);
    }
    Cli cli = std::get<Cli>(std::move(parsed));
    // Every command knows the program's secrets before it sends or starts anything.
    zv::config::Config config = zv::config::Config::load();
    apply_cli_overrides(config, cli);
    // Only now is the provider final: a vendor's key goes to that vendor alone.
    config.choose_key();
    zv::config::know_program_secrets(config);
    // A terminal set to draw letters of ambiguous width wide, whatever the locale says.
    if (config.ambiguous_wide) zv::set_ambiguous_wide(*config.ambiguous_wide);
    // As with the arguments: what other processes can read of this one's environment holds no
    // key from here on.
    zv::platform::forget_secret_environment();

    if (cli.command) {
        auto& v = cli.command->v;
        if (auto* t = std::get_if<TunnelCommand>(&v)) {
            if (std::holds_alternative<TunnelCommand::Status>(t->v)) {
                std::fputs(
                    "\u2139\ufe0f  Tunnel status check not yet implemented.\n"
                    "   (Will query remote server in a future update.)\n",
                    stdout);
                return output_written(0);
            }
            if (std::holds_alternative<TunnelCommand::Stop>(t->v)) {
                std::fputs(
                    "\u2139\ufe0f  Tunnel stop command not yet implemented.\n"
                    "   Use Ctrl+C to stop the active tunnel, or kill the process.\n",
                    stdout);
                return output_written(0);
            }
            return run_tunnel_start(std::get<TunnelCommand::Start>(t->v), config);
        }
        auto home = zv::platform::profile_dir();
        if (auto* a = std::get_if<AgentCommand>(&v))
            return output_written(run_agent_command(*a, home, stdout, stderr));
        if (auto* m = std::get_if<McpCommand>(&v))
            return output_written(run_mcp_command(*m, home, stdout, stderr));
        if (auto* s = std::get_if<SkillCommand>(&v))
            return output_written(run_skill_command(*s, home, stdout, stderr));
    }

    bool resume = cli.command && std::holds_alternative<CliCommand::Resume>(cli.command->v);
    zv::log::get("zorvinta").info("Starting Zorvinta TUI (resume={})", resume ? "true" : "false");

    std::optional<std::string> failure;
    std::optional<std::filesystem::path> journal;
    std::shared_ptr<zv::persistence::LostTurns> lost;
    {
        auto app = zv::app::App::create(std::move(config), resume);
        if (!app) {
            failure = app.error();
        } else {
            set_panic_terminal((*app)->terminal.get());
            // An engine that does not stop (held by a tool or hook that never returns) does not
            // keep the program: the terminal is already restored here, the children end and the
            // process exits.
            (*app)->on_engine_stuck = [] {
                (void)zv::platform::end_descendants(std::chrono::seconds(2));
                zv::platform::kill_tracked_groups();
                zv::log::get("zorvinta").error("Zorvinta quit without waiting for the engine");
                flush_log_outputs();
                std::fprintf(stderr,
                             "Zorvinta quit without waiting for the engine, which did "
                             "not stop (see the log).\n");
                std::_Exit(1);
            };
            Status<> outcome = ok();
            try {
                outcome = (*app)->run();
            } catch (...) {
                // The interface has restored the terminal while unwinding. Report from here,
                // before dropping the App could wait on an engine that is still busy.
                set_panic_terminal(nullptr);
                panic_hook();
            }
            set_panic_terminal(nullptr);
            if (!outcome) failure = outcome.error();
            journal = zv::persistence::journal_path((*app)->persist_path);
            lost = (*app)->lost_turns;
            // What the engine and the store say while they stop goes to the log only: the
            // terminal is restored, and the user gets at most one plain line below.
            zv::log::hold_stderr(true);
            // A turn still running answers Shutdown with "busy": cancel it first, so that
            // releasing the App (which sends Shutdown and waits for the engine) ends promptly.
            (void)(*app)->op_tx.try_send(zv::types::EngineOp{zv::types::op::Cancel{}});
        }
    }  // the App is released before the outcome is looked at
    // Turns the store did not take wait in the journal; the next start files them first. Counted
    // while stderr is still held: a journal that cannot be read is said in the log only.
    std::size_t kept = journal ? zv::persistence::count_journal_turns(*journal) : 0;
    // Turns neither saved nor kept are gone: said plainly after the terminal is restored, and
    // the exit status says it too. The log hears it while stderr is still held, so that the
    // terminal gets the one plain line.
    const bool lost_some = lost && lost->count > 0;
    if (lost_some)
        zv::log::get("zorvinta")
            .error("Zorvinta exited losing {} turn(s): {}", lost->count, lost->why);
    zv::log::hold_stderr(false);
    if (lost_some)
        std::fprintf(stderr, "%zu turn(s) could not be saved and are lost: %s\n", lost->count,
                     lost->why.c_str());
    if (failure) {
        zv::log::get("zorvinta").error("Zorvinta exited with error: {}", *failure);
        std::fprintf(stderr, "Error: %s\n", failure->c_str());
        guard.reset();  // the log's tail reaches the file before the process ends
        return 1;
    }
    if (kept > 0)
        std::fprintf(stderr,
                     "%zu turn(s) could not be saved yet; they are kept in %s and saved at the "
                     "next start.\n",
                     kept, journal->c_str());
    if (lost_some) {
        guard.reset();
        return 1;
    }
    zv::log::get("zorvinta").info("Zorvinta exited normally");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Started again as a bounded decoder child: nothing else of the program runs.
    if (auto status = zv::platform::decoder_child_main(argc, argv)) return *status;
    // The keys it reads from its environment stay in this process's starting environment, which
    // a shell command of the same user could otherwise read through /proc.
    zv::platform::close_process_memory();
    // What a wrapper left running here (`job & exec zorvinta`) is never ended.
    zv::platform::note_inherited_children();
#ifdef __GLIBC__
    // One heap for every thread: a thread's own arena keeps what it once used (a request, a
    // tool's output) for the rest of the session, and the threads here allocate little at once.
    mallopt(M_ARENA_MAX, 1);
#endif
    // Before any other thread: children nobody waits for are reaped as they end, not at exit.
    zv::platform::start_reaper();
    // Letters of ambiguous width are laid out as the terminal counts them.
    zv::set_ambiguous_wide(zv::locale_counts_ambiguous_wide(
        std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG")));
    int status = run(argc, argv);
    zv::platform::end_descendants(std::chrono::seconds(2));
    // A tool or agent thread that outlived its owner (named in the log when it was handed over)
    // usually waited on a child that is gone now.
    (void)zv::runtime::join_stragglers(std::chrono::seconds(2));
    return status;
}
