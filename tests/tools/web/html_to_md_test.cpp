// HTML to Markdown: the element rules as a table of small pages, the tag stripper, the cut, and
// pages nested deeper than the parser is allowed to see.
#include "tools/web/html_to_md.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zv::tools {
namespace {

// Checks the HTML to Markdown conversion and its helpers by comparing exact output strings, so a
// change in spacing or blank lines fails a row. A small page goes in as html and must come out as
// want; the converter and the tag stripper share that pair but have separate tables. The later
// tests build pages too large to write out and check the two guards around the parser: the nesting
// scan, which picks between parser and stripper, and the output limit, which works together with
// truncate_content.
struct Case {
    const char* html;
    const char* want;
};

TEST(HtmlToMarkdown, ElementRules) {
    // Some rows differ by context: bold keeps its asterisks in a paragraph but loses them inside a
    // span, and short rows are padded to the header's width in the table led by th cells but not
    // in the one made of td cells.
    const Case cases[] = {
        {"", ""},
        {"<body><script>x</script><style>y</style><noscript>z</noscript><iframe></iframe>"
         "<svg><text>t</text></svg></body>",
         ""},
        // White space between pieces in the source: one space in the output; none, none.
        {"<p>Hello <b>world</b> again</p>", "Hello **world** again"},
        {"<p>foo<b>bar</b></p>", "foo**bar**"},
        {"<p>Hello <em>world</em>, see <code>main()</code> and <a href=\"x.html\">the docs</a> "
         "now.</p>",
         "Hello *world*, see `main()` and [the docs](x.html) now."},
        {"<p>Plain <span>span text</span> end.</p>", "Plain span text end."},
        {"<p>a<b>b</b>\n  <i>c</i>d <img src=\"i.png\"></p>", "a**b** *c*d ![](i.png)"},
        {"<h2>Title <code>x</code></h2>after", "## Title `x`\nafter"},
        {"<p>one </p> <p> two</p>", "one\ntwo"},
        {"<p>x <br> y</p>", "x\ny"},
        {"<div>left</div> <div>right</div>", "left right"},
        {"<p><b> </b>x</p>", "x"},
        {"<h2>Big\n   title</h2>", "## Big title"},
        {"<p>Big\n   title</p>", "Big\n   title"},
        {"<h1></h1>", "#"},
        {"<p>A</p><p>B</p>", "A\nB"},
        {"<br><br>x", "\n\nx"},
        {"<span> a </span>", " a"},
        {"<ul><li>A<ul><li>B</li></ul></li></ul>", "- A B\n- B"},
        {"<ol><li>x</li><li>y</li></ol>", "1. x\n2. y"},
        {"<a href=\" /x \">go</a>", "[go](/x)"},
        {"<a href=\"/raw\"></a>", "/raw"},
        {"<a>text</a>", "text"},
        {"<img src=\"a.png\">", "![](a.png)"},
        {"<pre><code class=\"language-js\">let a;</code></pre>", "```\nlet a;\n```"},
        {"<pre class=\"line-numbers language-python\">x = 1</pre>", "```python\nx = 1\n```"},
        {"<pre class=\"brush: js; toolbar: false\">f()</pre>", "```js;\nf()\n```"},
        {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>",
         "| a | b |\n| --- | --- |\n| c |"},
        {"<table><tr><th>Name</th><th>Size</th></tr><tr><td>a.txt</td><td>12</td></tr>"
         "<tr><td>b</td></tr><tr></tr></table>",
         "| Name | Size |\n| --- | --- |\n| a.txt | 12 |\n| b |  |\n|  |  |"},
        {"<blockquote>one\r\ntwo\n</blockquote>", "> one\n> two"},
        {"<p>x &amp; y &lt;z&gt;</p>", "x & y <z>"},
        {"<code></code>", "``"},
        {"<hr>after", "---\nafter"},
        {"<span>a<b>b</b></span>", "a b"},
        {"<i>it</i><em> </em>", "*it*"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_markdown(c.html), c.want) << c.html;
}

TEST(HtmlToMarkdown, FramesetTakesTheStripper) {
    // A frameset page has no body to convert, so what remains is the title's text.
    EXPECT_EQ(html_to_markdown("<html><head><title>Frames</title></head>"
                               "<frameset><frame src=a></frameset></html>"),
              "Frames");
}

TEST(StripHtmlTags, BlocksScriptsAndEntities) {
    // Entities are decoded once: &amp;amp; becomes &amp; and not a bare ampersand. Unknown ones
    // stay as written, and block tags leave a space where inline tags leave none.
    const Case cases[] = {
        {"<P>One</P><P>Two</P>", "One Two"},
        {"<span>a</span><span>b</span>", "ab"},
        {"x<SCRIPT>bad()</SCRIPT>y<style>p{}</style>z", "xyz"},
        {"&amp;amp; &amp;lt;", "&amp; <"},
        {"a&nbsp;&mdash;&hellip;&copy;&unknown;", "a \u2014...\u00A9&unknown;"},
        {"  lots \n\n of   space ", "lots of space"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_html_tags(c.html), c.want) << c.html;
}

TEST(TruncateContent, CutsAtCharacterBoundaryWithNotice) {
    std::string exact(100000, 'a');
    EXPECT_EQ(truncate_content(exact, 100000), exact);
    std::string over = exact + "b";
    auto cut = truncate_content(over, 100000);
    // Three bytes of the limit are given up before the notice is added: 100000 - 3 = 99997.
    EXPECT_EQ(cut, std::string(99997, 'a') + "\n\n[...content truncated at 100000 chars]");
    // A three-byte character straddling the cut point is dropped whole.
    std::string cjk = std::string(99996, 'a') + "\u4F60" + "tail";
    // The character fills bytes 99996 to 99998, so a cut at 99997 would split it and backs up to
    // 99996.
    EXPECT_EQ(truncate_content(cjk, 100000),
              std::string(99996, 'a') + "\n\n[...content truncated at 100000 chars]");
    // A limit below three keeps no text, and the notice alone is then longer than the limit.
    EXPECT_EQ(truncate_content("abcdef", 2), "\n\n[...content truncated at 2 chars]");
}

TEST(HtmlToMarkdown, DeepNestingIsBoundedAndTakesTheStripper) {
    std::string deep;
    for (int i = 0; i < 40000; ++i) deep += "<div>";
    deep += "deep text";
    // Proves the input is past the bound, so the next line does exercise the fallback.
    EXPECT_GT(html_nesting_depth(deep), HTML_MAX_NESTING);
    EXPECT_EQ(html_to_markdown(deep), "deep text");

    // Just under the bound the parser's tree is walked, without recursion.
    std::string ok;
    // The p tags are not counted, as their end tags are optional, so this adds 1900 levels and not
    // 3800.
    for (int i = 0; i < 1900; ++i) ok += "<section><p>";
    ok += "x";
    EXPECT_LE(html_nesting_depth(ok), HTML_MAX_NESTING);
    EXPECT_EQ(html_to_markdown(ok), "x");
}

TEST(HtmlToMarkdown, NestingScanSkipsVoidOptionalAndRawText) {
    // Only div and span count here, which gives 2.
    EXPECT_EQ(html_nesting_depth("<p><p><li><br><img/><div><span></span></div>"), 2u);
    EXPECT_EQ(html_nesting_depth("<script>if (a<b) { <div><div> }</script><div>"), 1u);
    EXPECT_EQ(html_nesting_depth("<!-- <div><div><div> --><b>"), 1u);
}

// A page of bare '<' within the fetch cap: the nesting scan once rescanned the rest of the page
// at each one, minutes of work for a few megabytes.
TEST(HtmlToMarkdown, RunOfBareLessThanSignsIsLinear) {
    std::string page(4 * 1024 * 1024, '<');
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(html_nesting_depth(page), 0u);
    // Ten seconds is generous for one pass over 4 MiB, yet far too short for a quadratic scan.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(HtmlToMarkdown, EarlyStopGivesTheSameCutText) {
    std::string page = "<body>";
    for (int i = 0; i < 20000; ++i) page += "<p>paragraph number " + std::to_string(i) + "</p>";
    auto full = truncate_content(html_to_markdown(page), 100000);
    // The converter's limit may stop it early, but it must still return more than 100000 bytes:
    // truncate_content leaves a text of exactly the limit uncut, and the notice would be missing.
    // The full text here is about 449,000 bytes.
    auto early = truncate_content(html_to_markdown(page, 100000), 100000);
    EXPECT_EQ(full, early);
    EXPECT_LT(html_to_markdown(page, 100000).size(), html_to_markdown(page).size());
}

}  // namespace
}  // namespace zv::tools
