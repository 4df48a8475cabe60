// The tunnel start command. Ctrl+C and SIGTERM reach it through a self-pipe written by a signal
// handler, so whichever thread takes the signal, the command's thread wakes.
#include "cli/tunnel_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/machine_id.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/utf8.hpp"
#include "tunnel/client.hpp"

namespace zv::cli {

namespace {

int g_signal_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    char c = 1;
    ssize_t n = ::write(g_signal_pipe[1], &c, 1);
    (void)n;
}

// Installs the handlers; false when they cannot be installed.
bool install_stop_signals(std::string& error) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "cannot create the signal pipe";
        return false;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) {
        error = "cannot install the Ctrl+C handler";
        return false;
    }
    return true;
}

void wait_for_stop_signal() {
    pollfd p{g_signal_pipe[0], POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace

Result<std::string, std::string> read_tunnel_token(const std::filesystem::path& auth_json,
                                                   const std::string& config_token) {
    std::error_code ec;
    auto st = std::filesystem::status(auth_json, ec);
    if (ec || !std::filesystem::exists(st)) return config_token;
    // "cannot read '<path>': <why>", one sentence whatever stands in the way.
    auto cannot_read = [&](const std::string& why) {
        return "cannot read '" + auth_json.string() + "': " + why;
    };
    if (std::filesystem::is_directory(st)) return err(cannot_read("it is a folder"));
    // A socket fails to open with a system error that does not say what it is: the kind is named
    // here for every file that is not a regular one (the read below checks again what it opens).
    if (struct stat lst{}; ::stat(auth_json.c_str(), &lst) == 0 && !S_ISREG(lst.st_mode))
        return err(cannot_read("it is not a regular file (" +
                               zv::platform::file_kind_name(lst.st_mode) + ")"));
    // Without blocking, only a regular file, and within a bound: a FIFO or a device there is an
    // error, not a wait.
    auto read = zv::platform::read_regular_file(auth_json, 1 << 20);
    if (!read) {
        using Kind = zv::platform::ReadFailure::Kind;
        const auto& f = read.error();
        switch (f.kind) {
            case Kind::NotRegular:
            case Kind::TooLarge:
            case Kind::OutsideRoot:
                return err(cannot_read("it is " + f.reason));
            case Kind::Cancelled:
                return err(cannot_read("cancelled"));
            case Kind::Os:
            case Kind::Refused:
                break;
        }
        return err(cannot_read(f.reason));
    }
    std::string text = std::move(*read);
    if (!is_valid_utf8(text)) return err(auth_json.string() + " is not valid UTF-8");
    auto doc = zv::parse_json_bounded<nlohmann::json>(text);
    if (doc.is_discarded()) return err(auth_json.string() + " is not a JSON document");
    if (!doc.is_object()) return std::string();
    auto t = doc.find("access_token");
    if (t == doc.end() || !t->is_string()) return std::string();
    return t->get<std::string>();
}

std::string mobile_access_address(std::string_view remote, const std::string& machine_id) {
    return tunnel::relay_web_address(remote) + "/tunnel/" + machine_id;
}

int run_tunnel_start(const TunnelCommand::Start& start, const config::Config& config) {
    // Refused before anything is read: the token would travel in the connect address.
    if (auto rule = tunnel::check_relay_address(start.remote); !rule) {
        std::fprintf(stderr, "Error: %s\n", rule.error().c_str());
        return 1;
    }
    auto identity = config::load_machine_id();
    if (!identity) {
        std::fprintf(stderr, "Error: %s\n", identity.error().c_str());
        return 1;
    }
    std::string machine_id = std::move(*identity);
    std::filesystem::path profile = platform::profile_dir().value_or(std::filesystem::path());
    auto token = read_tunnel_token(profile / ".zorvinta" / "auth.json", config.auth.access_token);
    if (!token) {
        std::fprintf(stderr, "Error: %s\n", token.error().c_str());
        return 1;
    }
    if (token->empty()) {
        std::printf(
            "\u274c Not logged in. Please login first via the Web Dashboard or VS Code.\n"
            "   Visit %s and sign in.\n",
            kDefaultTunnelLocal);
        // Not 0: no tunnel was started, and a script that runs this must be able to tell.
        return 1;
    }

    std::string signal_error;
    bool signals = install_stop_signals(signal_error);
    {
        tunnel::TunnelClient client(tunnel::TunnelSettings{start.remote,
                                                           start.local,
                                                           machine_id,
                                                           std::move(*token),
                                                           {config.proxy_url, config.no_proxy}});
        // The banner waits for the relay to accept the connection; until then the user sees
        // each failed attempt and when the next comes.
        const std::string mobile = mobile_access_address(start.remote, machine_id);
        client.options.on_news = [mobile,
                                  announced = false](const tunnel::ConnectionNews& news) mutable {
            using Kind = tunnel::ConnectionNews::Kind;
            if (news.kind == Kind::Connected && !announced) {
                announced = true;
                std::printf(
                    "\U0001f310 Tunnel active! Access from mobile:\n   %s\n   Press Ctrl+C to "
                    "stop.\n",
                    mobile.c_str());
                std::fflush(stdout);
            } else if (news.kind == Kind::Connected) {
                std::fprintf(stderr, "Reconnected to the relay.\n");
            } else if (news.kind == Kind::Failed) {
                std::fprintf(stderr, "Connection failed: %s (retrying in %s)\n",
                             news.reason.c_str(), news.retry_in.c_str());
            } else {
                std::fprintf(stderr, "Connection to the relay lost; reconnecting.\n");
            }
        };
        std::printf("Connecting to %s\u2026\n", start.remote.c_str());
        std::fflush(stdout);
        tunnel::ShutdownChannel stop = client.start();
        if (!signals) {
            stop.close();
            client.join();
            std::fprintf(stderr, "Error: %s\n", signal_error.c_str());
            return 1;
        }
        wait_for_stop_signal();
        std::printf("\nShutting down tunnel...\n");
        std::fflush(stdout);
        (void)stop.send(Unit{});
        // The relay session is waited for, not left to the process's end: it says goodbye to the
        // relay and closes its local connections, and "Tunnel stopped." is then true when it is
        // printed. The wait is short: the session ends on the stop message within its bounds.
        client.join();
    }
    std::printf("\u2705 Tunnel stopped.\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace zv::cli
