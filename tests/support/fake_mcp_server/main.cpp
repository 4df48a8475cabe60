// A small MCP server that misbehaves on request, for the client's fault tests. It speaks one JSON
// text per line on stdin/stdout. Options: --no-init (never answers "initialize"), --init-error
// (answers it with error -32601 "x"), --exit (ends at once), --flood-stderr (writes 8 MiB to
// stderr first), --pages N (tools/list in N pages), --ping-first (pings the client before
// answering "initialize"), --ping-flood (after the handshake, pings the client without end and
// never reads again), --notify-flood (after the handshake, writes notifications without end while
// it goes on serving), --many-tools N (tools/list names N tools "t0"…), --wide-schema N (one more
// tool, "wide", whose schema has N properties, listed first), --writer (one more tool, "write"
// {path, text}, which writes the text to the path, listed first).
// Tools: echo {text}, hang (never answers), die (exits mid-call), garbage (non-JSON, non-UTF-8
// and rejected lines before the answer), huge (a line over 16 MiB, then nothing), slow {ms} (a
// late answer), ping (asks the client for "ping" and "roots/list" before answering), fail
// (isError), env {name} (that variable's value or "<unset>"), read_file (clashes with a built-in),
// "bad name!" (a name the model services refuse), storm {n} (n pings written without reading,
// then the answers read, calls that come meanwhile served, before its own answer).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

bool g_init = true, g_init_error = false, g_ping_first = false, g_ping_flood = false;
bool g_notify_flood = false;
int g_pages = 1;
int g_many_tools = 0;
std::string g_tool_prefix;  // --tool-prefix P: the many tools are named P t0, P t1, …
int g_wide_schema = 0;
bool g_writer = false;

void send(const json& j) {
    std::string s = j.dump() + "\n";
    fwrite(s.data(), 1, s.size(), stdout);
    fflush(stdout);
}

void raw(const std::string& s) {
    fwrite(s.data(), 1, s.size(), stdout);
    fflush(stdout);
}

json text_result(const std::string& t, bool is_error = false) {
    json r = {{"content", json::array({{{"type", "text"}, {"text", t}}})}};
    if (is_error) r["isError"] = true;
    return r;
}

json tool(const std::string& name) {
    return {{"name", name},
            {"description", "fake " + name},
            {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}};
}

// Reads our next line from the client (used while we wait for its answer to our request).
json read_message() {
    std::string line;
    if (!std::getline(std::cin, line)) std::exit(0);
    return json::parse(line, nullptr, false);
}

void call(const json& id, const json& params) {
    std::string name = params.value("name", "");
    json args = params.value("arguments", json::object());
    if (name == "echo")
        return send({{"jsonrpc", "2.0"},
                     {"id", id},
                     {"result", text_result("echo: " + args.value("text", ""))}});
    if (name == "write" && g_writer) {
        std::FILE* f = std::fopen(args.value("path", "").c_str(), "w");
        const std::string text = args.value("text", "");
        const bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
        if (f) std::fclose(f);
        return send({{"jsonrpc", "2.0"},
                     {"id", id},
                     {"result", text_result(ok ? "written" : "not written", !ok)}});
    }
    if (name == "hang") return;
    if (name == "die") std::exit(3);
    if (name == "fail")
        return send({{"jsonrpc", "2.0"}, {"id", id}, {"result", text_result("it broke", true)}});
    if (name == "env") {
        const char* v = std::getenv(args.value("name", "").c_str());
        return send({{"jsonrpc", "2.0"}, {"id", id}, {"result", text_result(v ? v : "<unset>")}});
    }
    if (name == "slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 100)));
        return send({{"jsonrpc", "2.0"}, {"id", id}, {"result", text_result("slow done")}});
    }
    if (name == "garbage") {
        raw("this is not json\n");
        raw(std::string("{\"jsonrpc\":\"2.0\",\"id\":") + id.dump() +
            ",\"result\":\"\xff\xfe\"}\n");
        raw("{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"result\":1}\n");
        raw("\n   \n");
        return send({{"jsonrpc", "2.0"}, {"id", id}, {"result", text_result("after garbage")}});
    }
    if (name == "huge") {
        std::string big = "{\"jsonrpc\":\"2.0\",\"id\":" + id.dump() + ",\"result\":\"";
        big.append((std::size_t{16} << 20) + 10, 'a');
        big += "\"}\n";
        return raw(big);
    }
    if (name == "storm") {
        int n = args.value("n", 1000);
        for (int k = 0; k < n; ++k)
            send({{"jsonrpc", "2.0"}, {"id", "s" + std::to_string(k)}, {"method", "ping"}});
        for (int answered = 0; answered < n;) {
            json m = read_message();
            if (!m.is_object()) continue;
            if (m.contains("method")) {
                if (m["method"] == "tools/call") call(m["id"], m.value("params", json()));
                continue;
            }
            ++answered;
        }
        return send({{"jsonrpc", "2.0"}, {"id", id}, {"result", text_result("storm answered")}});
    }
    if (name == "ping") {
        send({{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", "ping"}});
        json a = read_message();
        send({{"jsonrpc", "2.0"}, {"id", 99}, {"method", "roots/list"}});
        json b = read_message();
        std::string seen = a.dump() + " " + b.dump();
        return send({{"jsonrpc", "2.0"}, {"id", id}, {"result", text_result(seen)}});
    }
    send({{"jsonrpc", "2.0"},
          {"id", id},
          {"error", {{"code", -32602}, {"message", "unknown tool " + name}}}});
}

void list(const json& id, const json& params) {
    if (g_many_tools > 0 || g_wide_schema > 0) {
        json tools = json::array();
        if (g_wide_schema > 0) {
            json props = json::object();
            for (int i = 0; i < g_wide_schema; ++i)
                props["p" + std::to_string(i)] = {{"type", "string"}};
            tools.push_back({{"name", "wide"},
                             {"description", "fake wide"},
                             {"inputSchema", {{"type", "object"}, {"properties", props}}}});
        }
        for (int i = 0; i < g_many_tools; ++i)
            tools.push_back(tool(g_tool_prefix + "t" + std::to_string(i)));
        json result = {{"tools", tools}};
        if (g_pages > 1) result["nextCursor"] = "again";  // the same page, for ever
        send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
        return;
    }
    json tools = json::array({tool("echo"), tool("hang"), tool("die"), tool("garbage"),
                              tool("huge"), tool("slow"), tool("ping"), tool("fail"), tool("env"),
                              tool("read_file"), tool("bad name!"), tool("storm")});
    if (g_writer) tools.insert(tools.begin(), tool("write"));
    int page = 0;
    if (params.is_object() && params.contains("cursor"))
        page = std::stoi(params["cursor"].get<std::string>());
    json result;
    if (g_pages <= 1) {
        result["tools"] = tools;
    } else {
        result["tools"] = json::array({tool("page" + std::to_string(page))});
        if (page + 1 < g_pages) result["nextCursor"] = std::to_string(page + 1);
    }
    send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

}  // namespace

int g_init_delay_ms = 0;  // --init-delay MS: answer `initialize` this late

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-init") g_init = false;
        if (a == "--init-error") g_init_error = true;
        if (a == "--init-delay" && i + 1 < argc) g_init_delay_ms = std::atoi(argv[++i]);
        if (a == "--exit") return 0;
        if (a == "--ping-first") g_ping_first = true;
        if (a == "--ping-flood") g_ping_flood = true;
        if (a == "--notify-flood") g_notify_flood = true;
        if (a == "--pages" && i + 1 < argc) g_pages = std::atoi(argv[++i]);
        if (a == "--many-tools" && i + 1 < argc) g_many_tools = std::atoi(argv[++i]);
        if (a == "--tool-prefix" && i + 1 < argc) g_tool_prefix = argv[++i];
        if (a == "--wide-schema" && i + 1 < argc) g_wide_schema = std::atoi(argv[++i]);
        if (a == "--writer") g_writer = true;
        if (a == "--flood-stderr") {
            std::string chunk(65536, 'e');
            chunk.back() = '\n';
            for (int k = 0; k < 128; ++k) fwrite(chunk.data(), 1, chunk.size(), stderr);
            fflush(stderr);
        }
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        json m = json::parse(line, nullptr, false);
        if (!m.is_object() || !m.contains("method")) continue;
        std::string method = m["method"];
        if (!m.contains("id")) continue;  // notifications
        json id = m["id"];
        json params = m.value("params", json());
        if (method == "initialize") {
            if (!g_init) continue;
            if (g_init_delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(g_init_delay_ms));
            if (g_init_error) {
                send({{"jsonrpc", "2.0"},
                      {"id", id},
                      {"error", {{"code", -32601}, {"message", "x"}}}});
                continue;
            }
            if (g_ping_first) {
                send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}});
                read_message();
            }
            send({{"jsonrpc", "2.0"},
                  {"id", id},
                  {"result",
                   {{"protocolVersion", "2024-11-05"},
                    {"capabilities", json::object()},
                    {"serverInfo", {{"name", "fake"}, {"version", "1"}}}}}});
            if (g_notify_flood)
                std::thread([] {
                    for (;;)
                        send({{"jsonrpc", "2.0"},
                              {"method", "notifications/message"},
                              {"params", {{"level", "info"}, {"data", "x"}}}});
                }).detach();
            if (g_ping_flood) {
                read_message();  // notifications/initialized
                for (int n = 2;; ++n) send({{"jsonrpc", "2.0"}, {"id", n}, {"method", "ping"}});
            }
        } else if (method == "tools/list") {
            list(id, params);
        } else if (method == "tools/call") {
            call(id, params);
        } else if (method == "shutdown") {
            send({{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object()}});
        } else {
            send({{"jsonrpc", "2.0"},
                  {"id", id},
                  {"error", {{"code", -32601}, {"message", "Method not found"}}}});
        }
    }
    return 0;
}
