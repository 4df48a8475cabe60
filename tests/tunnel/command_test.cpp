// The tunnel start command: where the token comes from, the connect address, the relay address
// rule, and the real program against the fake relay and dashboard, stopped with SIGINT.
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/tunnel_command.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_relay.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/client.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/message.hpp"
#include "tunnel/relay_out.hpp"

namespace {

using namespace std::chrono_literals;
using zv::tunnel::build_relay_url;
using zv::tunnel::check_relay_address;
using zv::tunnel::encode_query_value;

// Pins the text of the connect address: how a query value is encoded, and how the token and the
// machine id are appended to the relay address.
TEST(TunnelAddress, QueryValuesAndTrailingSlashes) {
    EXPECT_EQ(encode_query_value("aZ09-._~"), "aZ09-._~");
    // A space becomes %20 and not a plus sign, so a literal plus has to come out as %2B to stay
    // distinct.
    EXPECT_EQ(encode_query_value("a b+/=%*!'"), "a%20b%2B%2F%3D%25%2A%21%27");
    // Encoding works on the UTF-8 bytes, not on characters: é is two bytes and gives %C3%A9, €
    // gives three escapes and the emoji four.
    EXPECT_EQ(encode_query_value("é€😀"), "%C3%A9%E2%82%AC%F0%9F%98%80");
    // Both trailing slashes are dropped before the query is added, and an empty token still leaves
    // `token=` in the address.
    zv::tunnel::TunnelSettings s{"wss://r.example/api/v1/tunnel/ws//", "", "zv-1a", ""};
    EXPECT_EQ(build_relay_url(s), "wss://r.example/api/v1/tunnel/ws?token=&machine_id=zv-1a");
    s.relay_url = "wss://r.example/ws?x=1";
    // The equals sign inside the token is encoded as %3D, so it cannot be taken for the one
    // between name and value.
    s.access_token = "k=1";
    EXPECT_EQ(build_relay_url(s), "wss://r.example/ws?x=1?token=k%3D1&machine_id=zv-1a");
}

// The token travels in the address, so wss is accepted for a remote host while plain ws is
// accepted for loopback alone.
TEST(TunnelAddress, TheTokenGoesOnlyOverTlsOrToThisMachine) {
    for (const char* ok : {"wss://relay.example/api/v1/tunnel/ws", "ws://127.0.0.1:9/x",
                           "ws://localhost:1/x", "ws://[::1]:5/x", "ws://127.8.9.1/x"})
        EXPECT_TRUE(check_relay_address(ok)) << ok;
    for (const char* bad : {"ws://relay.example/x", "http://127.0.0.1/x", "https://relay.example/x",
                            "ws://10.0.0.1/x", "relay.example", "", "ws:///x"})
        EXPECT_FALSE(check_relay_address(bad)) << bad;
}

// A sign-in file that exists decides the outcome. The configured token is used when the file is
// missing, not when the file holds no usable token.
TEST(TunnelToken, ReadFromAuthJsonElseTheConfiguration) {
    zv::test::TempDir dir;
    struct Case {
        const char* content;  // nullptr: no file
        bool ok;
        const char* token;
    };
    // Three outcomes are kept apart. No file gives the fallback. Valid JSON without a string
    // `access_token` (a number, null, an array) succeeds with an empty token. Content that does
    // not parse, the empty file included, is an error. A token of two blanks comes back untrimmed.
    const Case cases[] = {
        {nullptr, true, "from-config"},
        {R"({"access_token":"abc","other":1})", true, "abc"},
        {R"({"access_token":"  "})", true, "  "},
        {R"({})", true, ""},
        {R"({"access_token":null})", true, ""},
        {R"({"access_token":12})", true, ""},
        {R"({"access_token":""})", true, ""},
        {R"(["abc"])", true, ""},
        {R"("abc")", true, ""},
        {"", false, ""},
        {"{not json", false, ""},
        {"\xff\xfe", false, ""},
    };
    for (const auto& c : cases) {
        auto path = dir / "auth.json";
        // Clears what the row before wrote, so a row without content really runs with no file
        // whatever its place in the table. Removing a path that does not exist is not an error
        // here.
        std::filesystem::remove(path);
        if (c.content) dir.write("auth.json", c.content);
        auto r = zv::cli::read_tunnel_token(path, "from-config");
        // Stops the test on a mismatch, because the dereference below needs a result that holds a
        // value.
        ASSERT_EQ(r.ok(), c.ok) << (c.content ? c.content : "<missing>");
        if (c.ok) {
            EXPECT_EQ(*r, c.token) << (c.content ? c.content : "<missing>");
        }
    }
    // A directory at the path is reported as a failure and not treated like a missing file, which
    // would have given the fallback.
    std::filesystem::create_directory(dir / "folder.json");
    EXPECT_FALSE(zv::cli::read_tunnel_token(dir / "folder.json", ""));
    // The web address is derived from the relay address: wss turns into https and ws into http,
    // the path is replaced by `/tunnel/` and the machine id, and the port is kept.
    EXPECT_EQ(zv::cli::mobile_access_address(zv::cli::kDefaultTunnelRemote, "zv-1"),
              "https://relay.zorvinta.dev/tunnel/zv-1");
    // The user name and password in front of the host must not show up in an address that is
    // printed for the user.
    EXPECT_EQ(zv::cli::mobile_access_address("wss://u:pw@relay.example.org:8443/api/v1/tunnel/ws",
                                             "zv-1"),
              "https://relay.example.org:8443/tunnel/zv-1");
    EXPECT_EQ(zv::cli::mobile_access_address("ws://127.0.0.1:9/api/v1/tunnel/ws", "zv-1"),
              "http://127.0.0.1:9/tunnel/zv-1");
}

// Runs the program with HOME in `home`, its output into files; returns the child's pid.
pid_t spawn_program(const std::filesystem::path& home, const std::vector<std::string>& args) {
    // The parent returns at once, perhaps before the program has started. Callers therefore wait
    // for something the program does, such as a connection or a line of output, before they act on
    // it.
    pid_t pid = ::fork();
    // The child never returns into the test: either execv replaces it, or _exit ends it with 127
    // without running the exit handlers and stream flushes inherited from the test process.
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("SPDLOG_LEVEL");
        std::string out = (home / "out.txt").string(), err = (home / "err.txt").string();
        (void)!std::freopen(out.c_str(), "w", stdout);
        (void)!std::freopen(err.c_str(), "w", stderr);
        // The fake servers' sockets stay with this process alone.
        ::close_range(3, ~0U, 0);
        // Holds bare pointers into `exe` and `args`, so both have to stay alive and unchanged
        // until execv. The list must end with a null pointer.
        std::vector<char*> argv;
        std::string exe = ZV_EXECUTABLE;
        argv.push_back(exe.data());
        // The const_cast is there because execv takes pointers to non-const char; the strings
        // themselves are not modified.
        for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

// Kills and reaps the program if the test ends early.
struct ChildGuard {
    // A test sets this to 0 once wait_exit has reaped the child; otherwise the guard could signal
    // a process that was given the same id later.
    pid_t pid;
    // A return of 0 from the non-blocking wait means the child is still running, so it is killed
    // and then reaped. A child that has already ended is reaped by that first call.
    ~ChildGuard() {
        int status;
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
};

// How long a run may take to end by itself before the test calls it hung: the program decides,
// this only bounds a fault (a sanitizer build on a loaded machine takes seconds to start).
constexpr std::chrono::seconds kExitBound{60};

// Polls until the child ends and gives its exit code, 128 if a signal ended it, or -1 if the limit
// passed and it had to be killed. The child is reaped on each of these paths, so a guard on the
// same pid has to be disarmed afterwards.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        // Death by signal gives a flat 128 rather than 128 plus the signal number, which is enough
        // to differ from the 0 and 1 the tests expect.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// Follows one run from start to end: connect, answer a request, forward an event, survive a relay
// restart, stop on SIGINT. The output files are compared at the end.
TEST(TunnelProgram, StartsForwardsReconnectsAndStopsOnSigint) {
    zv::test::TempDir home;
    // The slash in the token makes the encoding visible: the handshake has to carry `tok%2F1`.
    home.write(".zorvinta/auth.json", R"({"access_token":"tok/1"})");
    zv::test::FakeHttpServer dashboard;
    dashboard.on("GET", "/api/hello", zv::test::Reply(200, "hi", "text/plain"));
    // The stream delivers one event and then stalls, so it stays open through the rest of the run
    // until release_stalls.
    zv::test::StreamReply s;
    s.chunks = {"data: tick|{\"n\":1}\n"};
    s.end = zv::test::StreamReply::End::Stall;
    dashboard.on_stream("GET", "/api/v1/stream", s);
    zv::test::FakeRelay relay;

    pid_t pid = spawn_program(
        home.path(), {"tunnel", "start", "--remote", relay.url(), "--local", dashboard.base_url()});
    // Declared right after the spawn because the ASSERT that follows can leave the test early,
    // with the program still running.
    ChildGuard guard{pid};
    ASSERT_TRUE(relay.wait_connections(1, 10s));
    auto target = relay.handshake_targets().at(0);
    // The machine id is not fixed by the test, so its `zv-` prefix is all that is compared.
    EXPECT_NE(target.find("token=tok%2F1&machine_id=zv-"), std::string::npos) << target;
    relay.send_text(R"({"type":"http_request","id":"q1","method":"GET","path":"/api/hello"})");
    // The answer and the event may arrive in either order, so both waits search the frames they
    // are given instead of looking at the last one.
    EXPECT_TRUE(relay.wait_frames(
        [](auto& f) {
            for (auto& x : f)
                if (x.text.find(R"("id":"q1","status":200)") != std::string::npos) return true;
            return false;
        },
        10s));
    // No request from the relay leads to this frame: the program reads the dashboard's stream by
    // itself and passes the event on.
    EXPECT_TRUE(relay.wait_frames(
        [](auto& f) {
            for (auto& x : f)
                if (x.text.find(R"("event_type":"tick")") != std::string::npos) return true;
            return false;
        },
        10s));

    // Restarting the relay drops the connection. The program was told the address once, at its
    // start, so it can come back only if the relay listens at the same one again.
    relay.stop();
    relay.start();
    // The count includes the first connection, so 2 means one reconnect.
    EXPECT_TRUE(relay.wait_connections(2, 10s));
    // The relay has the connection before the program has read its answer and said so: the
    // interrupt waits for the program's report.
    const auto report_until = std::chrono::steady_clock::now() + 10s;
    // Running out of time is not reported here; the check of the error output further down fails
    // in that case.
    while (zv::test::read_file(home / "err.txt").find("Reconnected to the relay.\n") ==
               std::string::npos &&
           std::chrono::steady_clock::now() < report_until)
        std::this_thread::sleep_for(20ms);

    ::kill(pid, SIGINT);
    int code = wait_exit(pid, kExitBound);
    // wait_exit has reaped the child, so the guard must not touch that pid any more.
    guard.pid = 0;
    // Released only after the program has ended, so the run also shows that an open event stream
    // does not hold up the shutdown.
    dashboard.release_stalls();
    EXPECT_EQ(code, 0);
    // The expected text must start at position 0, meaning nothing is printed before the connecting
    // line. It stops at `zv-` because the rest of the id is not known.
    std::string out = zv::test::read_file(home / "out.txt");
    // The mobile address is the relay's in use, not the default one's.
    EXPECT_EQ(out.find("Connecting to " + relay.url() +
                       "\u2026\n\U0001f310 Tunnel active! Access from mobile:\n   " +
                       zv::tunnel::relay_web_address(relay.url()) + "/tunnel/zv-"),
              0u)
        << out;
    // The reconnect is told on standard error; the banner is not repeated.
    std::string err = zv::test::read_file(home / "err.txt");
    EXPECT_NE(err.find("Reconnected to the relay.\n"), std::string::npos) << err;
    // First and last position being equal means the banner occurs once; that it occurs at all was
    // checked above.
    EXPECT_EQ(out.find("Tunnel active!"), out.rfind("Tunnel active!"));
    EXPECT_NE(
        out.find("   Press Ctrl+C to stop.\n\nShutting down tunnel...\n\u2705 Tunnel stopped.\n"),
        std::string::npos)
        << out;
    EXPECT_TRUE(relay.wait_open(false, 2s));
    // Searching for `tok` finds the token both as written and in its encoded form, since the two
    // differ only from the slash on.
    EXPECT_EQ(zv::test::read_file(home / "err.txt").find("tok"), std::string::npos);
}

// `text` compressed as a gzip stream.
std::string gzipped(const std::string& text) {
    // Zeroed fields make zlib use its default allocator.
    z_stream z{};
    // A window value of 31 is 15 for the 32 KiB window plus 16, which asks zlib for a gzip header
    // and trailer.
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The extra 64 bytes leave room for the gzip wrapper, so a single deflate call with Z_FINISH
    // can reach the end of the stream.
    std::string out(compressBound(text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the buffer to the bytes written; the spare zeros must not follow the stream as trailing
    // data.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The keys of the configuration file and of auth.json are known to `tunnel start` before it sends
// anything: no frame holds one (an answer's body and headers, an event), a compressed answer
// holding one is withheld with its reason, and the local service is asked for no compression.
TEST(TunnelProgram, NoFrameHoldsAKeyOfTheConfigurationOrTheSignIn) {
    // The five keys differ from each other, so a failure names the source that was not covered.
    const std::string api = "sk-TUNNELCFG0a1b2c3d4e5f6g7h8i9j";
    const std::string second = "sk-TUNNELSEC9z8y7x6w5v4u3t2s1r0";
    const std::string embed = "sk-TUNNELEMB1q2w3e4r5t6y7u8i9o0";
    const std::string access = "at-TUNNELACC5f4e3d2c1b0a9z8y7x6";
    const std::string refresh = "rt-TUNNELREF6g5h4j3k2l1m0n9b8v7";
    zv::test::TempDir home;
    // In TOML a key belongs to the table header before it, so the two top-level keys have to come
    // before `[embedding]`.
    home.write(".zorvinta/config.toml", "api_key = \"" + api + "\"\nsecondary_api_key = \"" +
                                            second + "\"\n[embedding]\napi_key = \"" + embed +
                                            "\"\n");
    home.write(".zorvinta/auth.json",
               R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"("})");
    zv::test::FakeHttpServer dashboard;
    // Three ways for a key to leave: in a body, in a response header, and inside a gzip body where
    // a plain text search would not see it.
    dashboard.on(
        "GET", "/api/config",
        zv::test::Reply(200, R"({"api_key":")" + api + R"(","refresh":")" + refresh + R"("})"));
    dashboard.on("GET", "/api/header",
                 zv::test::Reply(200, "ok", "text/plain", {{"x-api-key", second}}));
    dashboard.on("GET", "/api/gz",
                 zv::test::Reply(200, gzipped(R"({"embedding":")" + embed + R"("})"),
                                 "application/json", {{"Content-Encoding", "gzip"}}));
    zv::test::StreamReply s;
    s.chunks = {"data: config|{\"api_key\":\"" + api + "\",\"token\":\"" + access + "\"}\n"};
    s.end = zv::test::StreamReply::End::Stall;
    dashboard.on_stream("GET", "/api/v1/stream", s);
    zv::test::FakeRelay relay;

    pid_t pid = spawn_program(
        home.path(), {"tunnel", "start", "--remote", relay.url(), "--local", dashboard.base_url()});
    ChildGuard guard{pid};
    ASSERT_TRUE(relay.wait_connections(1, 10s));
    // Ids follow the order of the paths, so q1 is the config, q2 the header and q3 the gzip
    // answer, which the checks below look up by id.
    int n = 0;
    for (const char* path : {"/api/config", "/api/header", "/api/gz"})
        relay.send_text(R"({"type":"http_request","id":"q)" + std::to_string(++n) +
                        R"(","method":"GET","path":")" + path +
                        R"(","headers":[["Accept-Encoding","gzip, br"]]})");
    EXPECT_TRUE(relay.wait_frames(
        [](auto& f) {
            // Waits for all three answers and at least one event; without that the search for keys
            // could pass on frames that had not been sent yet.
            int answers = 0, events = 0;
            for (auto& x : f) {
                answers += x.text.find(R"("type":"http_response")") != std::string::npos;
                events += x.text.find(R"("event_type":"config")") != std::string::npos;
            }
            return answers == 3 && events >= 1;
        },
        10s));
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(pid, kExitBound), 0);
    guard.pid = 0;
    dashboard.release_stalls();

    bool withheld = false;
    for (const auto& f : relay.frames()) {
        // Bodies travel as base64, where a key would not be recognised, so the decoded body is
        // searched together with the raw frame.
        std::string seen = f.text;
        // Parsing without exceptions gives a discarded value for bad JSON; that is no object, so
        // such a frame is searched as raw text only.
        auto doc = nlohmann::json::parse(f.text, nullptr, false);
        if (doc.is_object() && doc.contains("body") && doc["body"].is_string())
            seen += *zv::tunnel::base64_decode(doc["body"].get<std::string>());
        // Leaves out the three-character prefix, so a key whose prefix was masked but whose
        // remainder got through still fails the test.
        for (const auto& key : {api, second, embed, access, refresh})
            EXPECT_EQ(seen.find(key.substr(3)), std::string::npos) << key << " in " << seen;
        if (f.text.find(R"("id":"q3")") != std::string::npos) {
            EXPECT_NE(f.text.find(R"("status":502)"), std::string::npos) << f.text;
            withheld = seen.find("compressed (gzip)") != std::string::npos;
        }
    }
    EXPECT_TRUE(withheld);
    // The relay asked for gzip and br, yet the local service must have seen `identity`. The
    // program's own stream request is left out of this check.
    for (const auto& r : dashboard.requests())
        if (r.path != "/api/v1/stream")
            EXPECT_EQ(r.header("Accept-Encoding"), "identity") << r.path;
}

// Writes the low `bytes` bytes of `v`, lowest first, as zip fields need them: le(20, 2) gives 0x14
// 0x00. `bytes` may be at most 4, since a shift by 32 or more is undefined for this type.
std::string le(std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// `text` deflated with the zlib header, or raw (as a zip entry holds it).
std::string deflated(const std::string& text, bool raw, int window = 15) {
    z_stream z{};
    // A negative window value makes zlib write raw deflate data without header and checksum. The
    // value is the base-two logarithm of the window: 9 stands for 512 bytes, 15 for 32 KiB.
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, raw ? -window : window, 8,
                           Z_DEFAULT_STRATEGY),
              Z_OK);
    std::string out(compressBound(text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A zip of one deflated entry, with its directory, as an unzip reads it.
std::string zipped(const std::string& name, const std::string& text) {
    const std::string data = deflated(text, true);
    // Zip stores the checksum of the uncompressed text, not of the deflated data.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    // These fields have the same order in the local header and in the directory record: version,
    // flags, method 8 for deflate, time and date, checksum, packed size, plain size, name length
    // and extra length.
    const std::string common = le(20, 2) + le(0, 2) + le(8, 2) + le(0, 4) + le(crc, 4) +
                               le(static_cast<std::uint32_t>(data.size()), 4) +
                               le(static_cast<std::uint32_t>(text.size()), 4) +
                               le(static_cast<std::uint32_t>(name.size()), 2) + le(0, 2);
    const std::string local = "PK\x03\x04" + common + name + data;
    // The last four-byte zero before the name is the offset of the local header, which is the
    // start of the archive.
    const std::string central = "PK\x01\x02" + le(20, 2) + common + le(0, 2) + le(0, 2) + le(0, 2) +
                                le(0, 4) + le(0, 4) + name;
    // The end record holds the entry count twice, then the directory's size and its offset. That
    // offset is `local.size()`, because the directory follows the single entry directly.
    return local + central + "PK\x05\x06" + le(0, 4) + le(1, 2) + le(1, 2) +
           le(static_cast<std::uint32_t>(central.size()), 4) +
           le(static_cast<std::uint32_t>(local.size()), 4) + le(0, 2);
}

std::string pdf_with(const std::string& text) {
    // The text sits inside a compressed content stream, so it cannot be found in the bytes of the
    // file.
    const std::string stream = deflated("BT /F1 12 Tf (" + text + ") Tj ET", false);
    // Length has to be the size of the compressed stream, not of the text drawn.
    return "%PDF-1.4\n1 0 obj\n<< /Length " + std::to_string(stream.size()) +
           " /Filter /FlateDecode >>\nstream\n" + stream + "\nendstream\nendobj\n%%EOF\n";
}

// What the relay is sent for an answer of the local service: its status and its body.
std::pair<int, std::string> relayed(const std::string& body,
                                    std::optional<zv::tunnel::HeaderList> headers) {
    // The answer goes in with status 200, so a 502 in the result can only come from the relay
    // check.
    auto text = zv::tunnel::relay_text(zv::tunnel::TunnelMessage{
        zv::tunnel::HttpResponse{"r1", 200, std::move(headers), zv::tunnel::base64_encode(body)}});
    // Status 0 stands for no text at all; it equals neither 200 nor 502, so both kinds of row fail
    // on it.
    if (!text) return {0, {}};
    auto doc = nlohmann::json::parse(*text);
    return {doc["status"].get<int>(), *zv::tunnel::base64_decode(doc["body"].get<std::string>())};
}

// An ar archive (as a .deb is) and a tar archive of one member each.
std::string ar_of(const std::string& name, const std::string& data) {
    // Archive header fields have a fixed width and are filled up with blanks. A longer value would
    // be cut to the width.
    auto field = [](std::string v, std::size_t width) {
        v.resize(width, ' ');
        return v;
    };
    std::string out = "!<arch>\n" + field(name + "/", 16) + field("0", 12) + field("0", 6) +
                      field("0", 6) + field("100644", 8) + field(std::to_string(data.size()), 10) +
                      "`\n" + data;
    // Members start at even offsets, so data of odd length is followed by a newline that the size
    // field does not count.
    if (data.size() % 2) out += '\n';
    return out;
}

std::string tar_of(const std::string& name, const std::string& data) {
    std::string header(512, '\0');
    // Replaces as many bytes as it inserts, which keeps the header at 512 bytes and the offsets
    // below valid. The name field ends at 100, where the mode begins.
    header.replace(0, name.size(), name);
    header.replace(100, 7, "0000644");
    char size[12];
    // The size is written as eleven octal digits and a terminator, filling the buffer exactly: 100
    // bytes of data give 00000000144.
    std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(data.size()));
    header.replace(124, 11, size);
    header[156] = '0';
    // The length is passed because the magic contains a zero byte, at which a plain literal would
    // end.
    header.replace(257, 6, std::string("ustar\0", 6));
    header.replace(263, 2, "00");
    std::string out = header + data;
    // Rounds up to whole 512-byte blocks and adds the two zero blocks that end an archive. With
    // 100 bytes of data, 612 becomes 1024 and the result is 2048 bytes.
    out.resize((out.size() + 511) / 512 * 512 + 1024, '\0');
    return out;
}

// `b` in groups of four separated by blanks.
std::string spaced(const std::string& b) {
    std::string out;
    // The last group may be shorter than four, and a blank follows it too.
    for (std::size_t at = 0; at < b.size(); at += 4) out += b.substr(at, 4) + " ";
    return out;
}

// Base64url of `bytes`, wrapped every 76 characters as mail and PEM wrap it.
std::string wrapped_url_base64(const std::string& bytes) {
    std::string b = zv::tunnel::base64_encode(bytes);
    // Turns the standard alphabet into the url-safe one; padding signs are left as they are.
    for (auto& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    std::string out;
    for (std::size_t at = 0; at < b.size(); at += 76) out += b.substr(at, 76) + "\r\n";
    return out;
}

// A body whose own bytes show a packed form is withheld with its reason, whatever type it came
// under; text and forms the check reads whole pass.
TEST(TunnelRelayOut, PackedBodiesAreWithheldWhateverTheirType) {
    // Holds no key, so a refusal in the table is due to the packed form alone and not to something
    // found in the content.
    const std::string text = R"({"note":"nothing secret here, only words to pack"})";
    // A PNG signature followed directly by an empty end chunk, so there is no compressed text that
    // the check would have to refuse.
    const std::string png_plain =
        std::string("\x89PNG\r\n\x1a\n", 8) + le(0, 4) + "IEND" + le(0, 4);
    struct Case {
        const char* what;
        std::string body;
        bool packed;
    };
    // Literals with zero bytes are given a length, or they would be cut short. The rows marked
    // false guard against refusing too much: `x^` is 0x78 0x5E, or 30814, which is 31 times 994
    // and so a valid zlib header, yet the sentence is plain text. The second zip row puts 14 bytes
    // in front, so the archive neither begins the body nor matches its recorded offsets.
    const Case cases[] = {
        {"gzip", gzipped(text), true},
        {"zip", zipped("a.txt", text), true},
        {"zip (its directory at the end)", "leading words\n" + zipped("a.txt", text), true},
        {"PDF", pdf_with(text), true},
        {"zlib", deflated(text, false), true},
        {"zlib with a 512-byte window", deflated(text, false, 9), true},
        {"zlib with a 16 KiB window", deflated(text, false, 14), true},
        {"lzma with other settings",
         std::string("\x5e\x00\x00\x10\x00", 5) + std::string(8, '\xff') +
             std::string("\x00\x3a\x99\xc8\xf1\x80", 6),
         true},
        {"git pack", std::string("PACK\0\0\0\x02\0\0\0\x01", 12) + deflated(text, false), true},
        {"ar holding a packed member", ar_of("data.tar.gz", gzipped(text)), true},
        {"tar holding a zip", tar_of("a.zip", zipped("a.txt", text)), true},
        {"tar of text", tar_of("a.txt", text), false},
        {"bzip2", std::string("BZh91AY&SY\x01\x02\x03", 13), true},
        {"xz",
         std::string("\xfd"
                     "7zXZ\0\x00\x04\xe6",
                     9),
         true},
        {"zstd", std::string("\x28\xb5\x2f\xfd\x04\x58", 6), true},
        {"7z", std::string("7z\xbc\xaf\x27\x1c\0\x04", 8), true},
        // Text that is the encoding of packed bytes: base64 (also wrapped, or url-safe, or
        // inside JSON, or twice over).
        {"base64 of gzip", zv::tunnel::base64_encode(gzipped(text)), true},
        {"base64 of zip in JSON",
         R"({"file":")" + zv::tunnel::base64_encode(zipped("a.txt", text)) + R"("})", true},
        {"base64url of zlib wrapped over lines", wrapped_url_base64(deflated(text, false)), true},
        {"base64 of base64 of gzip",
         zv::tunnel::base64_encode(zv::tunnel::base64_encode(gzipped(text))), true},
        {"base64 of gzip in groups after a word",
         "packed: " + spaced(zv::tunnel::base64_encode(gzipped(text))), true},
        {"base64 of text", zv::tunnel::base64_encode(text), false},
        {"prose",
         "The tide pools at dawn hold anemones, crabs and small fish; shoes with grip help.",
         false},
        {"long words and identifiers",
         "configuration_directory_resolver PackageManagerInstallationHelper", false},
        {"text", text, false},
        {"text that begins like a packed form", "BZh9 is a block size", false},
        {"text that begins like a zlib header", "x^2 is a square", false},
        {"PDF without filters", "%PDF-1.4\n1 0 obj\n<< /Length 9 >>\nstream\nBT (a) ET\n", false},
        {"PNG without compressed text", png_plain, false},
    };
    // Each body is tried under a binary type, under a text type and with no headers at all; the
    // verdict has to be the same for the three.
    const std::optional<zv::tunnel::HeaderList> types[] = {
        zv::tunnel::HeaderList{{"content-type", "application/octet-stream"}},
        zv::tunnel::HeaderList{{"content-type", "text/plain"}}, std::nullopt};
    for (const auto& c : cases)
        for (const auto& type : types) {
            auto [status, body] = relayed(c.body, type);
            SCOPED_TRACE(c.what);
            if (c.packed) {
                EXPECT_EQ(status, 502);
                EXPECT_NE(body.find("packed ("), std::string::npos) << body;
            } else {
                EXPECT_EQ(status, 200);
                // A body that passes must arrive byte for byte, not merely with status 200.
                EXPECT_EQ(body, c.body);
            }
        }
}

// The real program: packed answers under wrong or missing types, and an answer asked for in
// pieces; no frame holds the key, and the local service never sees a range.
TEST(TunnelProgram, PackedAnswersAndRangesNeverCarryTheKey) {
    // This key is in the configuration file, and the local service returns it in packed forms and
    // as plain JSON.
    const std::string api = "sk-TUNNELPACK0a1b2c3d4e5f6g7h8i9";
    zv::test::TempDir home;
    home.write(".zorvinta/config.toml", "api_key = \"" + api + "\"\n");
    home.write(".zorvinta/auth.json", R"({"access_token":"tok/1"})");
    const std::string doc = R"({"api_key":")" + api + R"("})";
    zv::test::FakeHttpServer dashboard;
    dashboard.on("GET", "/zip",
                 zv::test::Reply(200, zipped("k.json", doc), "application/octet-stream"));
    // A docx file is a zip under a type of its own, so the type does not say that it is packed.
    dashboard.on("GET", "/docx",
                 zv::test::Reply(200, zipped("word/document.xml", doc),
                                 "application/"
                                 "vnd.openxmlformats-officedocument.wordprocessingml.document"));
    dashboard.on("GET", "/pdf", zv::test::Reply(200, pdf_with(api), "application/pdf"));
    dashboard.on("GET", "/gz", zv::test::Reply(200, gzipped(doc), "application/octet-stream"));
    dashboard.on("GET", "/config", zv::test::Reply(200, doc));
    zv::test::FakeRelay relay;

    // A key given on the command line is known too, and gone from what every process can read.
    const std::string given = "sk-TUNNELGIVEN7r6e5w4q3a2s1d0f9g";
    dashboard.on("GET", "/given", zv::test::Reply(200, R"({"k":")" + given + R"("})"));
    pid_t pid =
        spawn_program(home.path(), {"--secondary-api-key", given, "tunnel", "start", "--remote",
                                    relay.url(), "--local", dashboard.base_url()});
    ChildGuard guard{pid};
    ASSERT_TRUE(relay.wait_connections(1, 10s));
    {
        // The arguments in this file are separated by zero bytes, so it is read whole as binary.
        // The relay connection has been awaited first, which gives the program time to remove the
        // key.
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        // Makes sure the command line was really read; with an empty string the next check would
        // pass without proving anything.
        EXPECT_NE(cmdline.find("tunnel"), std::string::npos);
        EXPECT_EQ(cmdline.find(given), std::string::npos);
    }
    relay.send_text(R"({"type":"http_request","id":"g","method":"GET","path":"/given"})");
    int n = 0;
    for (const char* path : {"/zip", "/docx", "/pdf", "/gz"})
        relay.send_text(R"({"type":"http_request","id":"p)" + std::to_string(++n) +
                        R"(","method":"GET","path":")" + path + R"("})");
    // Pieces of 15 bytes, each shorter than what the check recognises.
    for (std::size_t at = 0; at < doc.size(); at += 15)
        relay.send_text(R"({"type":"http_request","id":"r)" + std::to_string(at) +
                        R"(","method":"GET","path":"/config","headers":[["Range","bytes=)" +
                        std::to_string(at) + "-" + std::to_string(at + 14) +
                        R"("],["If-Range","\"x\""]]})");
    // One answer for `/given`, four packed ones, and the pieces rounded up. The document has 46
    // bytes, so the pieces start at 0, 15, 30 and 45, and the total is 9.
    const std::size_t expected = 5 + (doc.size() + 14) / 15;
    EXPECT_TRUE(relay.wait_frames(
        [&](auto& f) {
            std::size_t answers = 0;
            for (auto& x : f)
                answers += x.text.find(R"("type":"http_response")") != std::string::npos;
            return answers == expected;
        },
        10s));
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(pid, kExitBound), 0);
    guard.pid = 0;

    // All bodies in the order of their frames, so a key split over several consecutive answers
    // would show up once they are put together.
    std::string joined;
    int withheld = 0;
    for (const auto& f : relay.frames()) {
        auto d = nlohmann::json::parse(f.text, nullptr, false);
        if (!d.is_object() || !d.contains("body") || !d["body"].is_string()) continue;
        const std::string body = *zv::tunnel::base64_decode(d["body"].get<std::string>());
        joined += body;
        // Sixteen characters from the middle of the key are enough to fail, so a partly masked key
        // is caught as well.
        EXPECT_EQ((f.text + body).find(api.substr(3, 16)), std::string::npos) << body;
        EXPECT_EQ((f.text + body).find(given.substr(3, 16)), std::string::npos) << body;
        // The ids in this test begin with g, p or r, so this picks out the four packed answers.
        if (f.text.find(R"("id":"p)") != std::string::npos) {
            EXPECT_NE(f.text.find(R"("status":502)"), std::string::npos) << f.text;
            withheld += body.find("packed (") != std::string::npos;
        }
    }
    EXPECT_EQ(withheld, 4);
    EXPECT_EQ(joined.find(api.substr(3)), std::string::npos);
    // With the range headers removed, the service answers with the whole document, in which the
    // key can be recognised.
    for (const auto& r : dashboard.requests()) {
        EXPECT_FALSE(r.has_header("Range")) << r.path;
        EXPECT_FALSE(r.has_header("If-Range")) << r.path;
    }
}

// Nothing listens at the relay address: no banner, and each failed attempt with its retry on
// standard error until Ctrl+C.
TEST(TunnelProgram, SaysActiveOnlyOnceTheRelayAccepts) {
    zv::test::TempDir home;
    home.write(".zorvinta/auth.json", R"({"access_token":"tok/1"})");
    // A server is started only to obtain a free port and is gone at the end of the block, so
    // connecting to that port is refused.
    int port = 0;
    {
        zv::test::FakeHttpServer gone;
        port = gone.port();
    }
    const std::string remote = "ws://127.0.0.1:" + std::to_string(port) + "/x";
    pid_t pid = spawn_program(home.path(), {"tunnel", "start", "--remote", remote});
    ChildGuard guard{pid};
    auto until = std::chrono::steady_clock::now() + 15s;
    std::string err;
    while (std::chrono::steady_clock::now() < until) {
        err = zv::test::read_file(home / "err.txt");
        // Waits for a second failure message, which shows that the program tried again and did not
        // give up after the first.
        std::size_t first = err.find("Connection failed: ");
        if (first != std::string::npos &&
            err.find("Connection failed: ", first + 1) != std::string::npos)
            break;
        std::this_thread::sleep_for(100ms);
    }
    // The delay is left out of the comparison; the text stops where its value would begin.
    EXPECT_NE(err.find("Connection failed: connecting to the relay failed: Connection refused "
                       "(retrying in "),
              std::string::npos)
        << err;
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(pid, kExitBound), 0);
    guard.pid = 0;
    std::string out = zv::test::read_file(home / "out.txt");
    // The whole output is compared, so a banner printed without an accepted connection would fail
    // here.
    EXPECT_EQ(out, "Connecting to " + remote +
                       "\u2026\n\nShutting down tunnel...\n\u2705 Tunnel stopped.\n");
    EXPECT_EQ(err.find("tok"), std::string::npos);
}

// Covers the refusals before any connection is made. Each run ends by itself with code 1, and
// wait_exit reaps it, so no guard is needed.
TEST(TunnelProgram, RefusesPlainRelayElsewhereAndMissingSignIn) {
    zv::test::TempDir home;
    // There is no sign-in file yet, but the error is about the address: the address rule is
    // applied before the token is looked for.
    pid_t pid = spawn_program(home.path(), {"tunnel", "start", "--remote", "ws://relay.example/x"});
    EXPECT_EQ(wait_exit(pid, kExitBound), 1);
    EXPECT_NE(zv::test::read_file(home / "err.txt").find("Error: --remote must use wss://"),
              std::string::npos);

    // A loopback address passes the rule, so this run gets as far as the missing sign-in.
    pid = spawn_program(home.path(), {"tunnel", "start", "--remote", "ws://127.0.0.1:1/x"});
    EXPECT_EQ(wait_exit(pid, kExitBound), 1);
    EXPECT_EQ(zv::test::read_file(home / "out.txt"),
              "\u274c Not logged in. Please login first via the Web Dashboard or VS Code.\n"
              "   Visit http://127.0.0.1:9738 and sign in.\n");
    // The machine id has been written although neither run got past its checks. Its directory is
    // also what the FIFO below is created in.
    EXPECT_TRUE(std::filesystem::exists(home / ".zorvinta" / "machine-id"));

    // A FIFO where the sign-in file belongs is named with what it is, and nothing waits on it.
    const auto fifo = home / ".zorvinta" / "auth.json";
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A program that simply opened it would run into the exit bound and give -1 instead of 1.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    pid = spawn_program(home.path(), {"tunnel", "start", "--remote", "ws://127.0.0.1:1/x"});
    EXPECT_EQ(wait_exit(pid, kExitBound), 1);
    EXPECT_NE(
        zv::test::read_file(home / "err.txt")
            .find("Error: cannot read '" + fifo.string() + "': it is not a regular file (FIFO)\n"),
        std::string::npos)
        << zv::test::read_file(home / "err.txt");
}

}  // namespace
