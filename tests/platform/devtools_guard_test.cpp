// The request guard's hold on a target a guarded page opens, against a scripted DevTools peer that
// answers one of the guard's commands for that target with an error: the target is closed and
// never let run. With every answer fine, it runs once all of them have come.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/devtools.hpp"
#include "support/fake_relay.hpp"

namespace zv::platform {
namespace {

using json = nlohmann::json;

struct Sent {
    std::string method;
    std::string session;
    json params;
};

// Answers every command the client sends (an error for `fail_method` on the child's session),
// and announces a child target waiting for its debugger once the page's own auto-attach is on.
// Stops once the child is let run or closed and the browser's own auto-attach is on, or after
// a generous bound.
std::vector<Sent> play_peer(zv::test::FakeRelay& peer, const std::string& fail_method,
                            const std::string& child_type) {
    std::vector<Sent> sent;
    std::size_t seen = 0;
    bool child_ended = false, browser_attached = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        peer.wait_frames([&](const auto& f) { return f.size() > seen; },
                         std::chrono::milliseconds(200));
        auto frames = peer.frames();
        for (; seen < frames.size(); ++seen) {
            json m = json::parse(frames[seen].text, nullptr, false);
            if (!m.is_object() || !m.contains("id")) continue;
            Sent s{m.value("method", ""), m.value("sessionId", ""),
                   m.value("params", json::object())};
            sent.push_back(s);
            json reply = {{"id", m["id"]}};
            if (!s.session.empty()) reply["sessionId"] = s.session;
            if (s.session == "child-s" && s.method == fail_method)
                reply["error"] = {{"code", -32000}, {"message", "forced failure"}};
            else
                reply["result"] = json::object();
            peer.send_text(reply.dump());
            if (s.method == "Target.setAutoAttach" && s.session == "page-s") {
                json attached = {{"method", "Target.attachedToTarget"},
                                 {"sessionId", "page-s"},
                                 {"params",
                                  {{"sessionId", "child-s"},
                                   {"targetInfo", {{"targetId", "child-t"}, {"type", child_type}}},
                                   {"waitingForDebugger", true}}}};
                peer.send_text(attached.dump());
            }
            child_ended |=
                (s.method == "Runtime.runIfWaitingForDebugger" && s.session == "child-s") ||
                s.method == "Target.closeTarget";
            browser_attached |= s.method == "Target.setAutoAttach" && s.session.empty();
            if (child_ended && browser_attached) return sent;
        }
    }
    return sent;
}

TEST(DevToolsGuard, ChildTargetRunsOnlyWhenEveryStepOfItsGuardIsAnswered) {
    struct Case {
        const char* fail;  // "" for none
        const char* type;
    };
    const Case cases[] = {
        {"", "iframe"},
        {"", "worker"},
        {"Fetch.enable", "iframe"},
        {"Fetch.enable", "worker"},
        {"Network.enable", "service_worker"},
        {"Network.emulateNetworkConditionsByRule", "page"},
        {"Target.setAutoAttach", "worker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fail) + " for a " + c.type);
        zv::test::FakeRelay peer;
        auto conn = DevToolsConnection::connect(peer.url(), std::chrono::seconds(10));
        ASSERT_TRUE(conn) << conn.error();
        DevToolsPage page{*conn, "page-t", "page-s"};
        devtools::RequestGuard rules;
        rules.allow_request = [](const std::string&) { return true; };
        Result<std::uint64_t, std::string> guarded = err(std::string("not run"));
        std::thread guard([&] { guarded = devtools::guard_requests(page, rules, nullptr); });
        auto sent = play_peer(peer, c.fail, c.type);
        guard.join();
        EXPECT_TRUE(guarded) << guarded.error();
        bool ran = false, closed = false;
        std::vector<std::string> to_child;
        for (const auto& s : sent) {
            if (s.session == "child-s") to_child.push_back(s.method);
            ran |= s.method == "Runtime.runIfWaitingForDebugger" && s.session == "child-s";
            closed |=
                s.method == "Target.closeTarget" && s.params.value("targetId", "") == "child-t";
        }
        if (*c.fail == 0) {
            EXPECT_TRUE(ran);
            EXPECT_FALSE(closed);
            EXPECT_EQ(to_child, (std::vector<std::string>{"Fetch.enable", "Network.enable",
                                                          "Network.emulateNetworkConditionsByRule",
                                                          "Target.setAutoAttach",
                                                          "Runtime.runIfWaitingForDebugger"}));
        } else {
            EXPECT_FALSE(ran);
            EXPECT_TRUE(closed);
            ASSERT_FALSE(to_child.empty());
            EXPECT_EQ(to_child.back(), c.fail);  // nothing more was asked of it
        }
        (*conn)->close();
    }
}

// A listener may hold the connection when its last other holder lets it go: the connection then
// ends on its own reader thread, which must neither join itself nor lose its state mid-handler.
TEST(DevToolsConnection, LastHolderLettingGoInsideAListenerEndsIt) {
    for (int round = 0; round < 3; ++round) {
        zv::test::FakeRelay peer;
        auto made = DevToolsConnection::connect(peer.url(), std::chrono::seconds(10));
        ASSERT_TRUE(made) << made.error();
        std::shared_ptr<DevToolsConnection> conn = std::move(*made);
        std::weak_ptr<DevToolsConnection> weak = conn;
        std::promise<void> holding, released, ended;
        auto released_f = released.get_future().share();
        conn->add_listener("", [&, weak](const std::string&, const json&) {
            auto mine = weak.lock();
            if (!mine) return;
            holding.set_value();
            released_f.wait();
            mine.reset();  // the last holder: the connection ends here, on its reader
            ended.set_value();
        });
        ASSERT_TRUE(peer.wait_open(true, std::chrono::seconds(10)));
        ASSERT_TRUE(peer.send_text(R"({"method":"Target.targetCreated","params":{}})"));
        ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
        conn.reset();
        released.set_value();
        EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
        EXPECT_TRUE(weak.expired());
    }
}

}  // namespace
}  // namespace zv::platform
