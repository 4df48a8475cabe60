// The real program in tmux with its key set: a diff pasted as a prompt (bracketed paste) whose
// base64 lines hold the key percent-encoded reaches the service redacted, and the next prompt
// reaches it too: one pasted text never stops a session.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/encodings.hpp"
#include "support/fake_http_server.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace {

namespace fs = std::filesystem;

// This value is both the program's own key and the secret hidden in the paste. The checks at the
// end of the test hold pieces of it, plain and percent-encoded (Z, q, 3, x become %5A%71%33%78),
// so they must change with it.
constexpr const char* kPastedKey = "sk-proj-Zq3xV9mB2nK7pL4wR8tY6uE1oI5aS0dF";

std::string pasted_turn_answer(const std::string& text) {
    nlohmann::json chunk = {{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}};
    return "data: " + chunk.dump() + "\n\ndata: [DONE]\n\n";
}

// A diff adding a fixture whose base64 lines hold the key percent-encoded among other bytes.
std::string pasted_keyed_diff() {
    std::string bytes;
    // The fixed seed makes every call return the same diff, which the test relies on when it
    // builds the text again to find its last line. The seed must not be zero, since the shifts and
    // xors would then yield only zeros.
    std::uint32_t x = 2463534242u;
    auto noise = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            bytes += static_cast<char>(x & 0xff);
        }
    };
    // The key starts after 700 + 9 = 709 bytes, one past a multiple of three, so it doesn't begin
    // on a base64 group boundary.
    noise(700);
    bytes += "\nAPI_KEY=";
    static const char* d = "0123456789ABCDEF";
    // Each character becomes three bytes, such as s (0x73) to %73. The unsigned type keeps both
    // digit indexes within 0 to 15.
    for (unsigned char c : std::string(kPastedKey)) {
        bytes += '%';
        bytes += d[c >> 4];
        bytes += d[c & 15];
    }
    bytes += "\n";
    noise(300);
    const std::string flat = zv::test::base64(bytes);
    std::string out =
        "diff --git a/fixture.b64 b/fixture.b64\nnew file mode 100644\n--- /dev/null\n"
        "+++ b/fixture.b64\n@@ -0,0 +1,30 @@\n";
    // A row of 76 characters carries 57 bytes, so the 120 bytes of the encoded key run across
    // several rows. substr shortens the last row by itself.
    for (std::size_t i = 0; i < flat.size(); i += 76) out += "+" + flat.substr(i, 76) + "\n";
    return out;
}

TEST(SecretPaste, APastedDiffHoldingTheKeyIsSentRedactedAndTheNextPromptIsSentToo) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    // Declared before the server so that it outlives the handler that captures it by reference,
    // and atomic because the handler runs on a server thread.
    std::atomic<int> streamed{0};
    zv::test::FakeHttpServer srv;
    srv.on_handler("POST", "/v1/chat/completions",
                   [&](const httplib::Request& req, httplib::Response& res) {
                       // With exceptions off, a malformed body parses to a discarded value, which
                       // is no object and so gets the fixed answer below.
                       auto body = nlohmann::json::parse(req.body, nullptr, false);
                       if (body.is_object() && body.value("stream", false)) {
                           const int n = streamed++;
                           res.set_content(pasted_turn_answer(n == 0 ? "ANSWER-ONE" : "ANSWER-TWO"),
                                           "text/event-stream");
                           return;
                       }
                       res.set_content(
                           R"({"choices":[{"index":0,"message":{"role":"assistant","content":"{}"},"finish_reason":"stop"}]})",
                           "application/json");
                   });
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    const fs::path paste = home / "paste.txt";
    { std::ofstream(paste) << pasted_keyed_diff(); }
    zv::test::TmuxServer t("zv-paste");
    t.start_zorvinta(zv::test::ZorvintaRun(
        home.path(), zv::test::model_service_env(srv.base_url(), kPastedKey)));
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    t.tmux("load-buffer -b p " + zv::test::shell_quoted(paste.string()));
    t.tmux("paste-buffer -p -d -b p -t s");
    // The input shows the paste's last line once it has all arrived.
    const std::string diff = pasted_keyed_diff();
    // The diff ends with a newline, so the search starts one character before it to find the
    // previous one.
    const std::string last = diff.substr(diff.rfind('\n', diff.size() - 2) + 1, 30);
    ASSERT_TRUE(t.wait_for(last)) << t.screen();
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("ANSWER-ONE")) << t.screen();
    ASSERT_TRUE(t.prompt("hello, list the files")) << t.screen();
    ASSERT_TRUE(t.wait_for("ANSWER-TWO")) << t.screen();
    EXPECT_EQ(t.screen().find("Request not sent"), std::string::npos) << t.screen();
    // Both reached the service, the diff in its redacted form.
    bool redacted_seen = false;
    for (const auto& r : srv.requests()) {
        // Background requests are not streamed and are skipped here.
        if (r.body.find("\"stream\":true") == std::string::npos) continue;
        EXPECT_EQ(r.body.find("Zq3xV9mB2nK7pL4w"), std::string::npos);
        EXPECT_EQ(r.body.find("%5A%71%33%78"), std::string::npos);
        redacted_seen = redacted_seen || r.body.find("[redacted: ") != std::string::npos;
    }
    EXPECT_TRUE(redacted_seen);
    // One streamed request per prompt.
    EXPECT_EQ(streamed.load(), 2);
    EXPECT_TRUE(t.quit()) << t.screen();
}

}  // namespace
