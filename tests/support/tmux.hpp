// A private tmux server for the tests that check a real program in a real pty: starting
// zorvinta in a pane with HOME at a temporary folder, typing into it and waiting for text on it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zv::test {

// Whether tmux can be run here; the pty tests skip without it.
bool have_tmux();

// The zorvinta executable of this build: under ZV_BINARY_DIR when set, else found from the
// test's own executable (<build>/tests/<dir>/test_x).
std::filesystem::path zorvinta_program();

// How a pane runs zorvinta: in `project`, with nothing of the caller's environment but PATH, and
// HOME at a temporary folder.
struct ZorvintaRun {
    explicit ZorvintaRun(std::filesystem::path home_dir, std::string more_env = {})
        : home(std::move(home_dir)), env(std::move(more_env)) {}

    std::filesystem::path home;
    std::string env;                // more assignments, "NAME=value NAME2=value2"
    std::filesystem::path project;  // home/project when empty
    std::string args;               // after the program's name
    std::string as_user;            // a command prefix such as "setpriv --reuid=… "
    std::string after;              // shell commands run once it has ended (e.g. "stty -a")
};

// The environment that points the program at a fake OpenAI-compatible service (no configuration
// file is read), for ZorvintaRun's `env`.
std::string model_service_env(const std::string& base_url,
                              const std::string& api_key = "sk-test-0123456789");

// The shell line for a pane: the program, then "EXITED-<status>" and `after`, then the pane
// stays open so that the screen it leaves can be read.
std::string zorvinta_line(const ZorvintaRun& run);

// A tmux server of this test alone (its own socket, fresh for every object), killed with
// everything in it when the object goes. Its one session is "s".
class TmuxServer {
  public:
    explicit TmuxServer(const std::string& socket_prefix);
    ~TmuxServer();
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;

    // Runs `tmux <args>` on this server and returns what it printed, errors included.
    std::string tmux(const std::string& args) const;
    // The visible text of the pane.
    std::string screen() const;

    // Starts session "s" (ending the one before) running the shell line `script`.
    void start(const std::string& script, int width = 120, int height = 40);
    void start_zorvinta(const ZorvintaRun& run, int width = 120, int height = 40);

    // The screen, also kept in `seen` when `keep_screens` is set.
    std::string capture();
    // Polls the screen until it shows `text`; the limit only keeps a broken program from
    // hanging the test.
    bool wait_for(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Polls the screen until `text` is no longer on it.
    bool wait_gone(const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

    // tmux key names ("Enter", "C-c", "Down Down"). A lone "Enter" is pressed as a user presses
    // it: a moment after the screen showed what it answers, and again if the program says that
    // one came too soon.
    void keys(const std::string& names);
    // Text typed as it is.
    void type(const std::string& text);
    // Types `text`, waits until it is on the screen, then sends Enter.
    bool prompt(const std::string& text);
    // Types a line and sends it; a slash command's first Enter may only pick the completion,
    // so a second one follows while the line is still in the input.
    void command(const std::string& text);
    // Ctrl+C, then waits for the pane's "EXITED-0".
    bool quit();

    const std::string sock;
    bool keep_screens = false;
    std::vector<std::string> seen;
};

}  // namespace zv::test
