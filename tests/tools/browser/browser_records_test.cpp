// The browser agent's records, snapshot text and capture rules: strict reading of the page's
// JSON, the snapshot lines, and the console and network buffers fed from an event feed.
#include "tools/browser/browser_records.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tools/browser/browser_capture.hpp"
#include "tools/browser/browser_snapshot.hpp"

namespace zv::tools {
namespace {

using json = nlohmann::json;

// A snapshot list of one element with the members it must have. `extra` goes in just before the
// closing brace, so it has to start with a comma when not empty.
std::string snap(const std::string& extra) {
    return R"([{"role":"button","name":"OK","tag":"button","selector":"#ok",)"
           R"("rect":{"x":1,"y":2,"w":3,"h":4})" +
           extra + "}]";
}

// The same for the element list, whose row carries more members. `disabled`, `checked` and `nth`
// are left out, which the object form allows.
std::string elem(const std::string& extra) {
    return R"([{"id":0,"tag":"a","text":"t","selector":"a.x","rect":{"x":0,"y":0,"w":1,"h":1},)"
           R"("href":"/h","input_type":"","name":"","placeholder":"")" +
           extra + "}]";
}

TEST(BrowserRecords, ReadsDefaultsAndRefusesWhatTheRulesRefuse) {
    // Members the record doesn't know are skipped, nested values included, and the optional ones
    // that are absent take their defaults.
    auto ok = read_snapshot_elements(snap(R"(,"class":"skipped","extra":{"a":[1,2]})"));
    ASSERT_TRUE(ok.ok()) << ok.error();
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ((*ok)[0].value, "");
    EXPECT_EQ((*ok)[0].href, "");
    EXPECT_EQ((*ok)[0].checked, std::nullopt);
    EXPECT_FALSE((*ok)[0].disabled);
    EXPECT_EQ((*ok)[0].rect, (SnapshotRect{1, 2, 3, 4}));

    // `checked` has three states, and null reads the same as absent. That leniency isn't general:
    // a null `value` or `disabled` is refused in the table below.
    EXPECT_EQ(read_snapshot_elements(snap(R"(,"checked":null)"))->at(0).checked, std::nullopt);
    EXPECT_EQ(read_snapshot_elements(snap(R"(,"checked":false)"))->at(0).checked, false);
    EXPECT_EQ(read_snapshot_elements(snap(R"(,"checked":true)"))->at(0).checked, true);

    auto el = read_element_list(elem(""));
    ASSERT_TRUE(el.ok()) << el.error();
    EXPECT_FALSE(el->at(0).disabled);
    EXPECT_EQ(read_element_list(R"([{"id":0}])").ok(), false);

    // `fragment` is a piece the error text must contain, so wording around it may change freely.
    struct Bad {
        std::string json;
        std::string fragment;
    };
    // Numbers must be written as integers, so 10.5 and even 1e3 are type errors. 2147483648 is one
    // past the 32-bit maximum and 18446744073709551616 is 2^64, one past a 64-bit id. Duplicates
    // are refused even inside an unknown member. The 63 brackets sit inside the list and its
    // object, which makes 65 levels against a limit of 64. The nine-value array lacks the last
    // three values; the object form may omit those, this array may not.
    const Bad bad[] = {
        {snap(R"(,"value":null)"), "value"},
        {elem(R"(,"disabled":null)"), "disabled"},
        {R"([{"role":"b","name":"n","selector":"s","rect":{"x":1,"y":2,"w":3,"h":4}}])",
         "missing member `tag`"},
        {R"([{"role":"b","tag":"t","selector":"s"}])", "missing member `name`"},
        {R"([{"ROLE":"b","name":"n","tag":"t","selector":"s","rect":{"x":1,"y":2,"w":3,"h":4}}])",
         "missing member `role`"},
        {R"([{"role":"b","role":"c","name":"n","tag":"t","selector":"s","rect":{"x":1,"y":2,"w":3,"h":4}}])",
         "duplicate member"},
        {snap("").replace(snap("").find("\"x\":1"), 5, "\"x\":10.5"), "invalid type"},
        {snap("").replace(snap("").find("\"x\":1"), 5, "\"x\":1e3"), "invalid type"},
        {snap("").replace(snap("").find("\"x\":1"), 5, "\"x\":2147483648"), "out of range"},
        {elem("").replace(0, 8, "[{\"id\":-1"), "out of range"},
        {elem("").replace(0, 8, "[{\"id\":18446744073709551616"), "out of range"},
        {"[] x", "trailing characters"},
        {"{}", "invalid type"},
        {"[{", "malformed JSON"},
        {"[" + snap("").substr(1, snap("").size() - 2) + ",{\"role\":1}]", "element 1"},
        {elem(R"(,"x":{"k":1,"k":2})"), "duplicate member `k`"},
        {R"([[0,"a","t","a.x",[0,0,1,1],"","","",""]])", "invalid length 9, expected ElementInfo"},
        {R"([[0,"a","t","a.x",[0,0,1],"","","","",false,null,0]])",
         "element 0.rect: invalid length"},
        {R"([[0,"a","t","a.x",{"x":0,"y":0,"w":1},"","","","",false,null,0]])",
         "element 0.rect: missing member `h`"},
        {R"([[0,"a",7,"a.x",[0,0,1,1],"","","","",false,null,0]])", "member `text`: invalid type"},
        {"\xEF\xBB\xBF[]", "byte-order mark"},
        {elem(",\"x\":" + std::string(63, '[') + std::string(63, ']')), "nesting deeper than 64"},
        {"[\"a\xC3\"]", "malformed JSON"},
    };
    for (const auto& b : bad) {
        // Element-list rows name `id` or come in the array form.
        bool list = b.json.find("\"id\"") != std::string::npos || b.json.rfind("[[0,", 0) == 0;
        auto r = list ? read_element_list(b.json).ok() : read_snapshot_elements(b.json).ok();
        EXPECT_FALSE(r) << b.json;
        std::string text =
            list ? read_element_list(b.json).error() : read_snapshot_elements(b.json).error();
        EXPECT_NE(text.find(b.fragment), std::string::npos) << b.json << " -> " << text;
    }
    // The lowest 32-bit value is still accepted, the counterpart of the refused 2147483648.
    auto low = snap("").replace(snap("").find("\"x\":1"), 5, "\"x\":-2147483648");
    EXPECT_EQ(read_snapshot_elements(low)->at(0).rect.x, INT32_MIN);
    // White space around the document is fine, unlike the trailing `x` above, and an empty list is
    // a valid answer.
    EXPECT_TRUE(read_snapshot_elements(" [] ")->empty());
}

TEST(BrowserRecords, VersionReplyIsReadWholeOrNotAtAll) {
    const std::string whole =
        R"({"Browser":"Chrome/1","Protocol-Version":"1.3","User-Agent":"UA","V8-Version":"9",)"
        R"("WebKit-Version":"537","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/browser/x",)"
        R"("Extra":{"k":[1]}})";
    // Surrounding white space and the unknown `Extra` member don't stop the reading.
    auto c = read_browser_connection(" " + whole + "\n");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->web_socket_debugger_url, "ws://127.0.0.1:9222/devtools/browser/x");
    EXPECT_EQ(c->browser, "Chrome/1");
    EXPECT_EQ(c->webkit_version, "537");
    // Most rows make one edit to a copy of `whole`, which has to stay unchanged because later rows
    // search it again. insert(1, ...) puts a second `Browser` right after the opening brace. "[]"
    // is refused for its length and not its type, since an array is taken as the record's values
    // in order, while a bare string is the wrong type altogether.
    struct Bad {
        std::string body, fragment;
    } bad[] = {
        {std::string(whole).replace(whole.find("\"WebKit-Version\""),
                                    std::string_view(R"("WebKit-Version":"537",)").size(), ""),
         "missing member `WebKit-Version`"},
        {std::string(whole).replace(whole.find("\"9\""), 3, "null"), "invalid type"},
        {whole + "x", "trailing characters"},
        {"[]", "invalid length"},
        {"\"ws://x\"", "invalid type"},
        {std::string(whole).insert(1, R"("Browser":"a",)"), "duplicate member `Browser`"},
    };
    for (const auto& b : bad) {
        auto r = read_browser_connection(b.body);
        ASSERT_FALSE(r.ok()) << b.body;
        EXPECT_NE(r.error().find(b.fragment), std::string::npos) << b.body << " -> " << r.error();
    }
    // The empty connection is recognisable by its empty debugger URL.
    EXPECT_EQ(BrowserConnection::empty().web_socket_debugger_url, "");
}

// The page answers its element list as arrays of values in the record's order; the same record
// as an object reads the same.
TEST(BrowserRecords, ArrayFormAndTextEscapes) {
    auto objects = read_element_list(
        R"([{"id":3,"tag":"input","text":"","selector":"input[name=\"q\"]","rect":{"x":-1,"y":2,"w":3,"h":4},)"
        R"("href":"","input_type":"checkbox","name":"q","placeholder":"p","disabled":true,"checked":false,"nth":2}])");
    // The values stand for id, tag, text, selector, rect, href, input_type, name, placeholder,
    // disabled, checked and nth. The rect is itself an array of x, y, w and h, and a change in the
    // record's order would make the two lists differ here.
    auto arrays = read_element_list(
        R"([[3,"input","","input[name=\"q\"]",[-1,2,3,4],"","checkbox","q","p",true,false,2]])");
    ASSERT_TRUE(objects.ok()) << objects.error();
    ASSERT_TRUE(arrays.ok()) << arrays.error();
    EXPECT_EQ(*objects, *arrays);
    EXPECT_EQ(arrays->at(0).selector, "input[name=\"q\"]");
    EXPECT_EQ(arrays->at(0).nth, 2u);

    // The page cuts texts at UTF-16 units, which can leave half of a surrogate pair: that half
    // becomes U+FFFD instead of failing the whole list.
    auto text = [](const std::string& quoted) {
        // `quoted` is a complete JSON string with its own quotes, placed in the third slot, the
        // text.
        auto r = read_element_list(R"([[0,"b",)" + quoted +
                                   R"(,"b",[0,0,0,0],"","","","",false,null,0]])");
        EXPECT_TRUE(r.ok()) << quoted << " -> " << r.error();
        return r.ok() ? r->at(0).text : std::string();
    };
    // Cases in turn: a high half at the end of the text; a proper pair, which joins into one
    // character, among ordinary escapes; a low half at the start and a high half followed by a
    // plain `y`, which must survive the replacement; and UTF-8 that was never escaped and passes
    // unchanged.
    EXPECT_EQ(text(R"("zz\ud83d")"), "zz\uFFFD");
    EXPECT_EQ(text(R"("\ud83d\ude00\u00e9\n\/")"), "\U0001F600\u00e9\n/");
    EXPECT_EQ(text(R"("\udc00x\ud83dy")"), "\uFFFDx\uFFFDy");
    EXPECT_EQ(text("\"\xC3\xA9 \xF0\x9F\x98\x80\""), "\u00e9 \U0001F600");
}

RawSnapshotElement raw(std::string role, std::string name) {
    RawSnapshotElement r;
    r.role = std::move(role);
    r.name = std::move(name);
    r.tag = "x";
    // Reads `r.name` because the parameter was moved from above. An empty name leaves the selector
    // as a bare "#".
    r.selector = "#" + r.name;
    return r;
}

TEST(BrowserSnapshot, RefsAndLines) {
    std::vector<RawSnapshotElement> list = {raw("button", "Sign in"), raw("link", ""),
                                            raw("button", "OK"), raw("button", "OK")};
    auto els = assign_snapshot_refs(list);
    // An element can be addressed by its position counted from 0, by role and name, or by
    // selector. An empty name still gives a role form, ending in a colon.
    EXPECT_EQ(els[1].ref_forms, (std::vector<std::string>{"e1", "role:link:", "#"}));
    // Two buttons with the same label share the role form, so the position is what tells them
    // apart.
    EXPECT_EQ(els[2].ref_forms[1], els[3].ref_forms[1]);
    EXPECT_EQ(els[3].ref_id, "e3");

    auto text = format_snapshot("t0", "https://x/", "T", els);
    EXPECT_EQ(text.substr(0, text.find("e0")),
              "\u2500\u2500 Snapshot (t0) \u2500\u2500\nURL: https://x/\nTitle: T\n"
              "4 interactive elements\n\n");
    // The name is padded to 50 places, here "OK" and 48 spaces, and one more space comes before
    // the bracket. The bracket lists the first two forms; the selector isn't printed.
    std::string line3 = "e3     \U0001F518 button       OK" + std::string(48, ' ') +
                        " [ref=e3, ref=role:button:OK]\n";
    EXPECT_NE(text.find(line3), std::string::npos) << text;
    // "(no label)" takes the place of an empty name in the column, 10 characters and 40 spaces,
    // but doesn't enter the reference.
    EXPECT_NE(text.find("(no label)" + std::string(40, ' ') + " [ref=e1, ref=role:link:]"),
              std::string::npos);

    EXPECT_EQ(format_snapshot("current", "u", "t", {}),
              "\u2500\u2500 Snapshot (current) \u2500\u2500\nURL: u\nTitle: t\n0 interactive "
              "elements\n\n");
}

TEST(BrowserSnapshot, StateMarksIconsWidthsAndNotice) {
    // Returns the text from the row of the single element on, so the header can't satisfy a check.
    // It relies on "e0" not occurring in that header.
    auto one = [](RawSnapshotElement r) {
        auto t = format_snapshot("t0", "u", "t", assign_snapshot_refs({std::move(r)}));
        return t.substr(t.find("e0"));
    };
    auto dis = raw("checkbox", "c");
    dis.disabled = true;
    dis.checked = true;
    // One mark is shown at most: disabled wins over checked. The leading "] " is the end of the
    // reference bracket, so a second mark in between would fail the check.
    EXPECT_TRUE(one(dis).ends_with("] [disabled]\n"));
    auto radio = raw("radio", "r");
    radio.checked = false;
    radio.value = "v";
    // An unchecked state is a mark of its own and wins over the value.
    EXPECT_TRUE(one(radio).ends_with("] [\u2717]\n"));
    auto box = raw("textbox", "q");
    box.value = "a]b";
    // The value is printed as it is, with its bracket unescaped.
    EXPECT_TRUE(one(box).ends_with("] [value=a]b]\n"));
    // Icons are looked up by the exact role, so a capital letter leads to the general bullet.
    EXPECT_NE(one(raw("Button", "x")).find("\u25CF Button"), std::string::npos);
    EXPECT_NE(one(raw("checkbox", "x")).find("\u2611\uFE0F checkbox"), std::string::npos);

    // 46 letters and two emoji are 48 code points, so two spaces of padding and the separating one
    // follow. Counted in bytes (54) or UTF-16 units (50), there would be no padding and a single
    // space.
    std::string emoji_name = std::string(46, 'a') + "\U0001F600\U0001F600";
    EXPECT_NE(one(raw("link", emoji_name)).find(emoji_name + "   [ref="), std::string::npos);
    std::string long_name(60, 'n');
    // A name longer than the column is neither cut nor padded; the single separating space
    // remains.
    EXPECT_NE(one(raw("link", long_name)).find(long_name + " [ref="), std::string::npos);

    // The notice depends on the count reaching 200, not on anything having been dropped here: 199
    // rows have none, and with 200 the last row, e199, is still printed before it.
    std::vector<RawSnapshotElement> many(199, raw("button", "b"));
    EXPECT_EQ(format_snapshot("t0", "u", "t", assign_snapshot_refs(many)).find("truncated"),
              std::string::npos);
    many.push_back(raw("button", "b"));
    auto full = format_snapshot("t0", "u", "t", assign_snapshot_refs(many));
    EXPECT_TRUE(full.ends_with("e199   \U0001F518 button       b" + std::string(49, ' ') +
                               " [ref=e199, ref=role:button:b]\n\n\u26A0\uFE0F  Snapshot "
                               "truncated at 200 elements.\n"));
}

// A capture with new, empty buffers for each test. They are held by shared pointers, as the owner
// of a page and its event feed both use them.
PageCapture capture() {
    return {CaptureClock::now(), std::make_shared<ConsoleBuffer>(),
            std::make_shared<NetworkBuffer>()};
}

TEST(BrowserCapture, ConsoleEntries) {
    auto c = capture();
    apply_page_event(c, "Runtime.consoleAPICalled",
                     json::parse(R"({"type":"log","args":[{"type":"string","value":"hello"},
                        {"type":"number","value":42},{"type":"object","objectId":"1"},
                        {"type":"undefined"},{"type":"object","value":null}],
                        "stackTrace":{"callFrames":[{"url":"https://x/a.js","lineNumber":7}]}})"));
    apply_page_event(c, "Runtime.consoleAPICalled", json::parse(R"({"type":"warning","args":[]})"));
    apply_page_event(c, "Runtime.consoleAPICalled",
                     json::parse(R"({"type":"table","args":[],"stackTrace":{"callFrames":[]}})"));
    apply_page_event(c, "Runtime.exceptionThrown",
                     json::parse(R"({"exceptionDetails":{"text":"Uncaught","lineNumber":3,
                        "exception":{"description":"Error: long description"}}})"));
    apply_page_event(
        c, "Runtime.exceptionThrown",
        json::parse(R"({"exceptionDetails":{"text":"E","url":"u.js","lineNumber":3}})"));
    const auto& e = c.console->entries;
    ASSERT_EQ(e.size(), 5u);
    // Strings keep their quotes and null is written out, while an object without a value and
    // undefined add nothing, not even a space.
    EXPECT_EQ(e[0].text, "\"hello\" 42 null");
    // The source is the first stack frame, with the line number as the event gives it, without
    // adding one.
    EXPECT_EQ(e[0].source, "https://x/a.js:7");
    // "warning" is stored as "warn", and a type without a level of its own, such as "table",
    // becomes "log". A call without arguments is still kept, with empty text.
    EXPECT_EQ(e[1].level, "warn");
    EXPECT_EQ(e[1].text, "");
    EXPECT_EQ(e[2].level, "log");
    EXPECT_EQ(e[2].source, std::nullopt);
    EXPECT_EQ(e[3].level, "exception");
    // The short `text` is used even when the exception has a longer description. A line number
    // without a URL makes no source; with a URL, as in the last entry, it does.
    EXPECT_EQ(e[3].text, "Uncaught");
    EXPECT_EQ(e[3].source, std::nullopt);
    EXPECT_EQ(e[4].source, "u.js:3");
}

TEST(BrowserCapture, EvictionAtTheLimit) {
    auto c = capture();
    auto log = [&](int i) {
        apply_page_event(c, "Runtime.consoleAPICalled",
                         json{{"type", "log"}, {"args", {{{"value", i}}}}});
    };
    // The buffer holds 500 entries. The next one first drops the oldest 200, numbers 0 to 199, so
    // 300 remain and the new one makes 301, starting at "200". Dropping a block at once means this
    // doesn't recur for each new message.
    for (int i = 0; i < 500; ++i) log(i);
    EXPECT_EQ(c.console->entries.size(), 500u);
    log(500);
    ASSERT_EQ(c.console->entries.size(), 301u);
    EXPECT_EQ(c.console->entries.front().text, "200");
    for (std::size_t i = 1; i < c.console->entries.size(); ++i)
        EXPECT_LE(c.console->entries[i - 1].timestamp_ms, c.console->entries[i].timestamp_ms);
}

// Without `type` the member is left out entirely, which is how a test gets an entry whose resource
// type is empty.
json request(const std::string& id, const char* type = nullptr) {
    json j = {{"requestId", id}, {"request", {{"url", "https://x/" + id}, {"method", "GET"}}}};
    if (type) j["type"] = type;
    return j;
}

TEST(BrowserCapture, NetworkEventsInFeedOrder) {
    auto c = capture();
    // A response before its request changes nothing and creates nothing.
    apply_page_event(c, "Network.responseReceived",
                     json::parse(R"({"requestId":"1","response":{"status":200,"mimeType":"a"}})"));
    EXPECT_TRUE(c.network->entries.empty());
    // Two requests with one id make two entries, and later events go to the newer one. The first
    // therefore stays without a status and unfinished, while the second takes status 301 and then
    // 200, the later response replacing the earlier.
    apply_page_event(c, "Network.requestWillBeSent", request("1", "XHR"));
    apply_page_event(c, "Network.requestWillBeSent", request("1"));  // a redirect keeps the id
    apply_page_event(c, "Network.responseReceived",
                     json::parse(R"({"requestId":"1","response":{"status":301,"mimeType":"a"}})"));
    apply_page_event(c, "Network.responseReceived",
                     json::parse(R"({"requestId":"1","response":{"status":200,"mimeType":"b"}})"));
    apply_page_event(c, "Network.loadingFailed",
                     json::parse(R"({"requestId":"1","errorText":"net::ERR_ABORTED"})"));
    apply_page_event(c, "Network.loadingFinished", json::parse(R"({"requestId":"zz"})"));
    const auto& n = c.network->entries;
    ASSERT_EQ(n.size(), 2u);
    // The protocol's "XHR" is stored in a spelling of its own, "Xhr".
    EXPECT_EQ(n[0].resource_type, "Xhr");
    EXPECT_EQ(n[0].status, std::nullopt);
    EXPECT_FALSE(n[0].finished);
    EXPECT_EQ(n[1].resource_type, "");
    EXPECT_EQ(n[1].status, 200);
    EXPECT_EQ(n[1].mime_type, "b");
    // A failure also finishes the entry, and the status received before it stays. The finish for
    // the unknown id "zz" touched nothing.
    EXPECT_EQ(n[1].failed_reason, "net::ERR_ABORTED");
    EXPECT_TRUE(n[1].finished);

    // After the owner empties the buffer, updates for old ids change nothing.
    c.network->entries.clear();
    apply_page_event(c, "Network.loadingFinished", json::parse(R"({"requestId":"1"})"));
    EXPECT_TRUE(c.network->entries.empty());
    // The return value tells whether the event is one the capture handles; a page event is not.
    EXPECT_FALSE(apply_page_event(c, "Page.loadEventFired", json::object()));
}

TEST(BrowserCapture, ListenerFailureTexts) {
    auto f = listener_failure("Network.loadingFailed", "connection closed");
    // The listener is named by the part after the dot. The warning wraps that same error text
    // again, and has "Network" in front for events of that domain but no prefix for Runtime ones.
    EXPECT_EQ(f.error, "loadingFailed listener: connection closed");
    EXPECT_EQ(f.warning,
              "Network loadingFailed listener error: loadingFailed listener: connection closed");
    EXPECT_EQ(listener_failure("Runtime.consoleAPICalled", "x").warning,
              "consoleAPICalled listener error: consoleAPICalled listener: x");
}

// Events recorded from a real chromium session loading a page that logs, throws and fetches.
TEST(BrowserCapture, RecordedChromiumSession) {
    std::ifstream in(std::string(std::getenv("ZV_SOURCE_DIR")) +
                     "/tests/tools/fixtures/chromium_events.jsonl");
    ASSERT_TRUE(in.good());
    auto c = capture();
    std::string line;
    // One JSON object per line, replayed in recorded order through the same function as live
    // events. at() throws when a line lacks its method or params, so a damaged recording can't
    // pass as a shorter one.
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto j = json::parse(line);
        apply_page_event(c, j.at("method").get<std::string>(), j.at("params"));
    }
    const auto& con = c.console->entries;
    // Lower bounds, because the page may log more than the test names. The first message has a
    // fixed place; the exception and the warning may come anywhere after it.
    ASSERT_GE(con.size(), 3u);
    EXPECT_EQ(con[0].text, "\"hello\" 42");
    bool saw_exception = false, saw_warn = false;
    for (const auto& e : con) {
        saw_exception |= e.level == "exception";
        saw_warn |= e.level == "warn";
    }
    EXPECT_TRUE(saw_exception);
    EXPECT_TRUE(saw_warn);
    const auto& net = c.network->entries;
    ASSERT_GE(net.size(), 2u);
    // The first request is the page itself.
    EXPECT_EQ(net[0].resource_type, "Document");
    EXPECT_EQ(net[0].status, 200);
    EXPECT_TRUE(net[0].finished);
    bool saw_missing = false;
    for (const auto& e : net) {
        EXPECT_TRUE(e.finished) << e.url;  // every request recorded is completed: no lost update
        // A 404 is an ordinary completed response here, told apart by its status.
        if (e.url.find("/missing") != std::string::npos) saw_missing = e.status == 404;
    }
    EXPECT_TRUE(saw_missing);
}

}  // namespace
}  // namespace zv::tools
