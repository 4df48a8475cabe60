// File-structure outlines: every language's query against a sample, the line heuristic, the
// outline text, the driver with its fallback and the structure cache.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "../test_util.hpp"
#include "support/temp_dir.hpp"
#include "tools/search/outline/cache.hpp"
#include "tools/search/outline/driver.hpp"
#include "tools/search/outline/indent_fallback.hpp"
#include "tools/search/outline/outline.hpp"
#include "tools/search/outline/treesitter.hpp"
#include "tools/search/source_language.hpp"

namespace zv::tools::file_structure {
namespace {

using K = SectionKind;

// One row of the per-language suite: the source goes through extract_with_treesitter and the
// sections that come back must equal expected in full, in order. A Section is written as kind,
// name, first line, last line and, for nested entries, depth; a row that leaves the depth out
// means 0. The name also labels the test and its failure output.
struct LanguageCase {
    const char* name;
    SourceLanguage language;
    const char* source;
    std::vector<Section> expected;
};

// GoogleTest finds this overload through the namespace of LanguageCase, so it has to stay beside
// the type. Without it a failing case would be printed as raw bytes.
void PrintTo(const LanguageCase& c, std::ostream* os) {
    *os << c.name;
}

// Needs no state of its own; it only ties the test body to the parameter type.
class QueryPerLanguage : public ::testing::TestWithParam<LanguageCase> {};

// Calls tree-sitter directly, so a query the grammar rejects fails here instead of hiding
// behind the heuristic.
TEST_P(QueryPerLanguage, YieldsTheOutline) {
    // The assertion on ok() has to come before the dereference, as a failed result holds an error
    // text and no sections.
    const auto& c = GetParam();
    auto got = extract_with_treesitter(c.source, c.language);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.expected);
}

// A section without members runs to the line before the next one starts, or to the last line of
// the file. In the Rust sample the imports are 1 to 2 because Point starts on 3, and helper is 10
// to 11 because main starts on 12, so it takes in util's closing brace. Interfaces are reported as
// Trait and a TypeScript type alias as Struct. A Go method stands outside its type and so has
// depth 0. The lambda's names must be unique and made of characters GoogleTest accepts in test
// names.
INSTANTIATE_TEST_SUITE_P(
    AllLanguages, QueryPerLanguage,
    ::testing::Values(
        LanguageCase{"rust",
                     SourceLanguage::Rust,
                     "use std::fmt;\n\nstruct Point {\n    x: i32,\n}\nenum Shape { A }\n"
                     "trait Draw {}\nimpl Draw for Point {}\nmod util {\n    fn helper() {}\n}\n"
                     "fn main() {}\n",
                     {{K::Imports, "imports", 1, 2},
                      {K::Struct, "Point", 3, 5},
                      {K::Enum, "Shape", 6, 6},
                      {K::Trait, "Draw", 7, 7},
                      {K::Impl, "Point", 8, 8},
                      {K::Module, "util", 9, 11},
                      {K::Function, "helper", 10, 11, 1},
                      {K::Function, "main", 12, 12}}},
        LanguageCase{"python",
                     SourceLanguage::Python,
                     "import os\n\nclass Greeter:\n    def hello(self):\n        return 1\n\n"
                     "def main():\n    pass\n",
                     {{K::Imports, "imports", 1, 2},
                      {K::Class, "Greeter", 3, 6},
                      {K::Function, "hello", 4, 6, 1},
                      {K::Function, "main", 7, 8}}},
        LanguageCase{"javascript",
                     SourceLanguage::JavaScript,
                     "function greet(n) {}\nclass Box {\n  open() {}\n}\nfunction* gen() {}\n",
                     {{K::Function, "greet", 1, 1},
                      {K::Class, "Box", 2, 4},
                      {K::Function, "open", 3, 4, 1},
                      {K::Function, "gen", 5, 5}}},
        LanguageCase{"typescript",
                     SourceLanguage::TypeScript,
                     "interface Shape { area(): number }\ntype Id = string;\nenum Color { Red }\n"
                     "class Circle {\n  area() { return 1; }\n}\n"
                     "function make(): Circle { return new Circle(); }\n",
                     {{K::Trait, "Shape", 1, 1},
                      {K::Struct, "Id", 2, 2},
                      {K::Enum, "Color", 3, 3},
                      {K::Class, "Circle", 4, 6},
                      {K::Function, "area", 5, 6, 1},
                      {K::Function, "make", 7, 7}}},
        LanguageCase{
            "tsx",
            SourceLanguage::Tsx,
            "import React from \"react\";\nenum Mode { A }\n"
            "function App() { return <div />; }\n",
            {{K::Imports, "imports", 1, 1}, {K::Enum, "Mode", 2, 2}, {K::Function, "App", 3, 3}}},
        LanguageCase{
            "gdscript",
            SourceLanguage::GdScript,
            "extends Node\n\nenum State { IDLE }\n\nclass Inner:\n\tvar x = 1\n\n"
            "func _ready():\n\tpass\n",
            {{K::Enum, "State", 3, 4}, {K::Class, "Inner", 5, 7}, {K::Function, "_ready", 8, 9}}},
        LanguageCase{
            "go",
            SourceLanguage::Go,
            "package main\n\nimport \"fmt\"\n\ntype Point struct {\n\tX int\n}\n\n"
            "type Shape interface {\n\tArea() float64\n}\n\n"
            "func (p Point) Area() float64 { return 0 }\n\nfunc main() { fmt.Println() }\n",
            {{K::Imports, "imports", 1, 4},
             {K::Struct, "Point", 5, 8},
             {K::Trait, "Shape", 9, 12},
             {K::Function, "Area", 13, 14},
             {K::Function, "main", 15, 15}}},
        LanguageCase{"java",
                     SourceLanguage::Java,
                     "import java.util.List;\n\ninterface Shape {}\nenum Color { RED }\n"
                     "class Circle {\n    void draw() {}\n}\n",
                     {{K::Imports, "imports", 1, 2},
                      {K::Trait, "Shape", 3, 3},
                      {K::Enum, "Color", 4, 4},
                      {K::Class, "Circle", 5, 7},
                      {K::Function, "draw", 6, 7, 1}}},
        LanguageCase{"c",
                     SourceLanguage::C,
                     "#include <stdio.h>\nstruct point { int x; };\nenum color { RED };\n"
                     "int main(void) { return 0; }\n",
                     {{K::Imports, "imports", 1, 1},
                      {K::Struct, "point", 2, 2},
                      {K::Enum, "color", 3, 3},
                      {K::Function, "main", 4, 4}}},
        LanguageCase{"cpp",
                     SourceLanguage::Cpp,
                     "#include <vector>\nclass Widget {\n public:\n  int w;\n};\n"
                     "struct Pair { int a; };\nenum Kind { A };\nint compute() { return 1; }\n",
                     {{K::Imports, "imports", 1, 1},
                      {K::Class, "Widget", 2, 5},
                      {K::Struct, "Pair", 6, 6},
                      {K::Enum, "Kind", 7, 7},
                      {K::Function, "compute", 8, 8}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A file of functions nested 150,000 deep costs minutes to outline in full: the work in progress
// is bounded, and Esc ends it at once.
TEST(TreeSitter, DeepNestingIsBoundedAndCancelled) {
    // Each opening sits inside the one before it, so the text is 300,000 lines long and the
    // innermost function is 150,000 levels down.
    std::string deep;
    for (int i = 0; i < 150000; ++i) deep += "function f(){\n";
    for (int i = 0; i < 150000; ++i) deep += "}\n";
    CancelFlag cancel;
    // Cancels from a second thread while the extraction runs on this one. The lambda holds cancel
    // by reference, so the flag must live until the thread is joined.
    std::thread esc([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.cancel();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto got = extract_with_treesitter(deep, SourceLanguage::JavaScript, &cancel);
    // Measured before the join, so an extraction that ends early is not charged for the rest of
    // the 300 ms sleep.
    const auto took = std::chrono::steady_clock::now() - t0;
    // The join comes before the checks: destroying a thread that is still joinable terminates the
    // whole test program.
    esc.join();
    // Either it ended on its own within the bound, or the Esc ended it.
    if (!got) {
        // Cancellation is the one error accepted here; a parse or query failure still fails the
        // test.
        EXPECT_EQ(got.error(), "cancelled");
    }
    // The limit applies to both endings, whether the extraction was cancelled or finished by
    // itself.
    EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(TreeSitter, SectionBoundariesFollowTheNextStart) {
    // A struct and its impl; a generic impl type yields nothing.
    auto rust = extract_with_treesitter(
        "struct Point {\n    x: i32,\n}\n\nimpl Point {\n    fn new() {}\n}\n\n"
        "impl<T> Wrapper<T> {}\n",
        SourceLanguage::Rust);
    ASSERT_TRUE(rust.ok());
    EXPECT_EQ(*rust, (std::vector<Section>{{K::Struct, "Point", 1, 4},
                                           {K::Impl, "Point", 5, 9},
                                           {K::Function, "new", 6, 9, 1}}));

    // An import inside a function body still makes an Imports section, ending at 0 when the
    // first definition is on line 1.
    auto py = extract_with_treesitter("def f():\n    import os\n", SourceLanguage::Python);
    ASSERT_TRUE(py.ok());
    EXPECT_EQ(*py, (std::vector<Section>{{K::Imports, "imports", 1, 0}, {K::Function, "f", 1, 2}}));

    // A file that parses but defines nothing is a success with an empty list, not an error.
    auto none = extract_with_treesitter("x = 1\n", SourceLanguage::Python);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

// Definitions outside their class keep their qualified names and their own spans: the function
// before one ends where it starts.
TEST(TreeSitter, CppQualifiedDefinitions) {
    // The number beside each piece is its line in the sample; the expected spans below refer to
    // these.
    const char* src =
        "namespace net {\n"                                         // 1
        "int counter = 0;\n"                                        // 2
        "}\n"                                                       // 3
        "static int helper(int x) {\n"                              // 4
        "  return x;\n"                                             // 5
        "}\n"                                                       // 6
        "void net::Connection::open_link() {\n"                     // 7
        "}\n"                                                       // 8
        "net::Connection::Connection(int fd) : fd_(fd) {}\n"        // 9
        "net::Connection::~Connection() {}\n"                       // 10
        "bool Point::operator==(const Point& o) const {\n"          // 11
        "  return true;\n"                                          // 12
        "}\n"                                                       // 13
        "template <typename T>\n"                                   // 14
        "T* Pool<T>::take() { return nullptr; }\n"                  // 15
        "const std::string& a::b::C::name() const { return n; }\n"  // 16
        "Point::operator bool() const { return true; }\n"           // 17
        "template <> void swap<int>(int& a, int& b) {}\n"           // 18
        "struct outer::Inner { int v; };\n";                        // 19
    auto got = extract_with_treesitter(src, SourceLanguage::Cpp);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, (std::vector<Section>{{K::Function, "helper", 4, 6},
                                          {K::Function, "net::Connection::open_link", 7, 8},
                                          {K::Function, "net::Connection::Connection", 9, 9},
                                          {K::Function, "net::Connection::~Connection", 10, 10},
                                          {K::Function, "Point::operator==", 11, 14},
                                          {K::Function, "Pool<T>::take", 15, 15},
                                          {K::Function, "a::b::C::name", 16, 16},
                                          {K::Function, "Point::operator bool() const", 17, 17},
                                          {K::Function, "swap<int>", 18, 18},
                                          {K::Struct, "outer::Inner", 19, 19}}));
    // A qualified impl type in Rust is named as written.
    auto rust = extract_with_treesitter("impl fmt::Display for a::B {}\n", SourceLanguage::Rust);
    ASSERT_TRUE(rust.ok());
    // The entry is named after the type, a::B; the trait fmt::Display does not appear.
    EXPECT_EQ(*rust, (std::vector<Section>{{K::Impl, "a::B", 1, 1}}));
}

// Member functions are entries of their own at their own lines, nested in their class, defined in
// the class body or only declared there: no member runs on over the members after it, and the
// class holds them all.
TEST(TreeSitter, CppMembersAreEntriesOfTheirOwn) {
    // Mixes members with a body, a pure virtual and a defaulted one, so that each form has to give
    // an entry at its own line. The trailing numbers are the sample's line numbers.
    std::string src =
        "#include <string>\n"                                                       // 1
        "namespace geo {\n"                                                         // 2
        "struct Point { int x; int y; };\n"                                         // 3
        "class Shape {\n"                                                           // 4
        " public:\n"                                                                // 5
        "  virtual ~Shape() = default;\n"                                           // 6
        "  virtual double area() const = 0;\n"                                      // 7
        "  std::string name() const { return \"shape\"; }\n"                        // 8
        "};\n"                                                                      // 9
        "class Circle : public Shape {\n"                                           // 10
        " public:\n"                                                                // 11
        "  explicit Circle(double r) : r_(r) {}\n"                                  // 12
        "  double area() const override { return 3.14159 * r_ * r_; }\n"            // 13
        " private:\n"                                                               // 14
        "  double r_;\n"                                                            // 15
        "};\n"                                                                      // 16
        "int add(int a, int b) { return a + b; }\n"                                 // 17
        "}  // namespace geo\n"                                                     // 18
        "int main() { geo::Circle c(2.0); return static_cast<int>(c.area()); }\n";  // 19
    for (int i = 20; i <= 160; ++i) src += "// padding " + std::to_string(i) + "\n";
    auto got = extract_with_treesitter(src, SourceLanguage::Cpp);
    ASSERT_TRUE(got.ok()) << got.error();
    // Access labels, fields and the namespace make no entries. The last member of a class
    // therefore runs to the class's closing line: name is 8 to 9 and Circle's area is 13 to 16,
    // past the private field. The namespace's closing brace on 18 falls to add.
    EXPECT_EQ(*got, (std::vector<Section>{{K::Imports, "imports", 1, 2},
                                          {K::Struct, "Point", 3, 3},
                                          {K::Class, "Shape", 4, 9},
                                          {K::Function, "~Shape", 6, 6, 1},
                                          {K::Function, "area", 7, 7, 1},
                                          {K::Function, "name", 8, 9, 1},
                                          {K::Class, "Circle", 10, 16},
                                          {K::Function, "Circle", 12, 12, 1},
                                          {K::Function, "area", 13, 16, 1},
                                          {K::Function, "add", 17, 18},
                                          {K::Function, "main", 19, 160}}));
    // Declared only, returning a pointer or a reference, constructors and operators too.
    auto decls = extract_with_treesitter(
        "class Pool {\n"
        "  Pool();\n"
        "  ~Pool();\n"
        "  int* take();\n"
        "  const Pool& self() const;\n"
        "  bool operator==(const Pool&) const;\n"
        "  int size_;\n"
        "};\n",
        SourceLanguage::Cpp);
    ASSERT_TRUE(decls.ok()) << decls.error();
    EXPECT_EQ(*decls, (std::vector<Section>{{K::Class, "Pool", 1, 8},
                                            {K::Function, "Pool", 2, 2, 1},
                                            {K::Function, "~Pool", 3, 3, 1},
                                            {K::Function, "take", 4, 4, 1},
                                            {K::Function, "self", 5, 5, 1},
                                            {K::Function, "operator==", 6, 8, 1}}));
}

// A class's extent covers its body and its members are nested in it, as the outline shows them:
// read by the class's name, the whole class comes back, not its first line.
TEST(TreeSitter, ClassesHoldTheirMembers) {
    // Holds the rendered rows rather than a section list, so nesting is checked through the
    // indentation a reader sees.
    struct Case {
        const char* name;
        SourceLanguage language;
        const char* source;
        const char* outline;  // the rows of the rendered outline
    };
    const Case cases[] = {
        {"python", SourceLanguage::Python,
         "class Loader:\n"                             // 1
         "    \"\"\"Loads the configuration.\"\"\"\n"  // 2
         "    def __init__(self, path):\n"             // 3
         "        self.path = path\n"                  // 4
         "\n"                                          // 5
         "    @property\n"                             // 6
         "    def load(self):\n"                       // 7
         "        return read(self.path)\n"            // 8
         "\n"                                          // 9
         "    def reload(self):\n"                     // 10
         "        return self.load()\n"                // 11
         "\n"                                          // 12
         "def main():\n"                               // 13
         "    Loader('x').load()\n",                   // 14
         "     1    class Loader (12 lines)\n"
         "     3      fn __init__ (4 lines)\n"
         "     7      fn load (3 lines)\n"
         "    10      fn reload (3 lines)\n"
         "    13    fn main (2 lines)\n"},
        {"cpp", SourceLanguage::Cpp,
         "class Conn {\n"
         " public:\n"
         "  void open();\n"
         "  void close();\n"
         "};\n"
         "int main() { return 0; }\n",
         "     1    class Conn (5 lines)\n"
         "     3      fn open (1 lines)\n"
         "     4      fn close (2 lines)\n"
         "     6    fn main (1 lines)\n"},
        {"java, a class in a class", SourceLanguage::Java,
         "public class Store {\n"
         "    private int n;\n"
         "    public void put(int v) {\n"
         "        n = v;\n"
         "    }\n"
         "    class Entry {\n"
         "        int get() { return 0; }\n"
         "    }\n"
         "}\n",
         "     1    class Store (9 lines)\n"
         "     3      fn put (3 lines)\n"
         "     6      class Entry (4 lines)\n"
         "     7        fn get (3 lines)\n"},
    };
    for (const auto& c : cases) {
        auto got = extract_with_treesitter(c.source, c.language);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
        auto text = render_structure_outline(*got, count_lines(c.source), "f");
        // Skips the file line and the structure heading: the inner search finds the first line
        // break, the outer one the second, and the rows start right after it.
        auto first = text.find('\n', text.find('\n') + 1) + 1;
        // Lands inside the dashes of the closing line, since that line holds the last run of them.
        // Searching back from there for a line break finds the end of the last row, and the + 1
        // below keeps that break in the compared text.
        auto last = text.rfind("───");
        EXPECT_EQ(text.substr(first, text.rfind('\n', last) + 1 - first), c.outline) << c.name;
    }
    // Without a parse, indentation tells what lies in a class.
    EXPECT_EQ(extract_fallback_sections("class Loader:\n    def load(self):\n        pass\n"
                                        "def main():\n    pass\n"),
              (std::vector<Section>{{K::Class, "Loader", 1, 3},
                                    {K::Function, "load", 2, 3, 1},
                                    {K::Function, "main", 4, 5}}));
}

TEST(TreeSitter, OtherLanguageHasNoQueryOrGrammar) {
    // std::nullopt is how a caller passes a language that has no support. The extraction reports
    // the lack of a query, while asking for the grammar directly gives a text of its own.
    EXPECT_EQ(extract_with_treesitter("x", std::nullopt).error(), "no query for Language::Other");
    EXPECT_EQ(grammar_for(std::nullopt).error(), "no grammar available for Language::Other");
}

TEST(TreeSitter, BrokenQueryIsAnErrorNamingTheLanguage) {
    // The Rust grammar has no struct_type node, so tree-sitter rejects the query when compiling
    // it, before any match is tried.
    auto r = extract_with_query("fn a() {}\n", SourceLanguage::Rust,
                                "(struct_type name: (type_identifier) @name) @struct");
    ASSERT_FALSE(r.ok());
    // Only the prefix is fixed; the detail after it is free to change.
    EXPECT_TRUE(r.error().starts_with("invalid tree-sitter query for Rust: ")) << r.error();
}

TEST(TreeSitter, PredicatesFilterMatches) {
    // The tree-sitter C library parses predicates such as #eq? but leaves it to the caller to
    // apply them. If the extraction ignored them, each query below would return all four
    // functions.
    const char* src =
        "def test_a():\n    pass\ndef test_b():\n    pass\ndef helper():\n    pass\n"
        "def main():\n    pass\n";
    // Uses EXPECT because a fatal ASSERT returns without a value, which does not compile in a
    // lambda that returns a vector. A failed result therefore goes on to the check below and
    // yields an empty list.
    auto names = [&](std::string_view query) {
        auto r = extract_with_query(src, SourceLanguage::Python, query);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        std::vector<std::string> out;
        if (r)
            for (const auto& s : *r) out.push_back(s.name);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(
        names(R"((function_definition name: (identifier) @name (#eq? @name "main")) @function)"),
        V{"main"});
    // The pattern is anchored at the start of the name, and both matches come back in source
    // order.
    EXPECT_EQ(
        names(
            R"((function_definition name: (identifier) @name (#match? @name "^test_")) @function)"),
        (V{"test_a", "test_b"}));
    // The order follows the source, helper before main, not the order of the words in the
    // predicate.
    EXPECT_EQ(
        names(
            R"((function_definition name: (identifier) @name (#any-of? @name "helper" "main")) @function)"),
        (V{"helper", "main"}));
    // The exact complement of the #match? case: the two lists together hold the four functions
    // once.
    EXPECT_EQ(
        names(
            R"((function_definition name: (identifier) @name (#not-match? @name "^test_")) @function)"),
        (V{"helper", "main"}));
}

TEST(TreeSitter, ConcurrentExtractionsAgree) {
    std::string src;
    for (int i = 0; i < 200; ++i) src += "fn f" + std::to_string(i) + "() {}\n";
    // Computed on one thread before the others start, so each parallel result is held against an
    // undisturbed one.
    auto expected = extract_with_treesitter(src, SourceLanguage::Rust);
    ASSERT_TRUE(expected.ok());
    std::vector<std::thread> threads;
    // Atomic because all four threads may add to it; the check itself waits until they have ended.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                auto r = extract_with_treesitter(src, SourceLanguage::Rust);
                // A failed extraction counts as a mismatch too, and testing it first keeps the
                // comparison from dereferencing an error. In all 4 x 10 = 40 extractions are
                // compared.
                if (!r || *r != *expected) ++mismatches;
            }
        });
    }
    // The threads hold src, expected and mismatches by reference, so they must all end before the
    // count is read and the locals go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// An empty expected means that the line must give no section at all.
struct FallbackLine {
    const char* line;
    std::optional<Section> expected;  // start and end on line 1 of a one-line file
};

TEST(Fallback, RecognisesDefinitionLines) {
    // Leaves the depth at 0, which also suits the indented def run(self): with no class above it,
    // indentation alone does not nest a section.
    auto on_line_1 = [](K k, const char* name) { return Section{k, name, 1, 1}; };
    // Each line is a whole file of its own. A '#' followed by a space gives a heading, while
    // #include and #[derive lines give nothing. A comment rule without words is named "section",
    // and the same rule behind three slashes is passed over. Keywords with no name after them,
    // such as a bare export or pub async, yield nothing. For "impl Display for Point" the
    // heuristic keeps "impl Display", where the tree-sitter query names the type.
    const std::vector<FallbackLine> cases = {
        {"pub(super) fn load(path: &str) {", on_line_1(K::Function, "load")},
        {"pub fn new() -> Self {", on_line_1(K::Function, "new")},
        {"pub struct Point<T> {", on_line_1(K::Struct, "Point")},
        {"impl Display for Point {", on_line_1(K::Impl, "impl Display")},
        {"unsafe impl Send for X {}", on_line_1(K::Impl, "impl impl")},
        {"class Foo(Base):", on_line_1(K::Class, "Foo")},
        {"    def run(self):", on_line_1(K::Function, "run")},
        {"# load the data", on_line_1(K::Heading, "load the data")},
        {"func main() {", on_line_1(K::Function, "main")},
        {"func (s *Server) Run() {", std::nullopt},
        {"// ==== Utilities ====", on_line_1(K::CommentSection, "Utilities")},
        {"// ────────", on_line_1(K::CommentSection, "section")},
        {"/// ==== Utilities ====", std::nullopt},
        {"export class Widget {", on_line_1(K::Function, "class")},
        {"export", std::nullopt},
        {"pub async", std::nullopt},
        {"interface Shape {", on_line_1(K::Trait, "Shape")},
        {"pub mod net;", on_line_1(K::Module, "net")},
        {"enum Color {", on_line_1(K::Enum, "Color")},
        {"#include <x.h>", std::nullopt},
        {"#[derive(Debug)]", std::nullopt},
    };
    // Comparing with a one-element list also catches a line that yields more than one section.
    for (const auto& c : cases) {
        auto got = extract_fallback_sections(c.line);
        if (c.expected) {
            EXPECT_EQ(got, std::vector<Section>{*c.expected}) << c.line;
        } else {
            EXPECT_TRUE(got.empty()) << c.line << " gave " << (got.empty() ? "" : got[0].name);
        }
    }
}

TEST(Fallback, ImportBlock) {
    EXPECT_EQ(extract_fallback_sections("use a;\nuse b;\nuse c;\n\nfn main() {\n}\n"),
              (std::vector<Section>{{K::Imports, "imports", 1, 4}, {K::Function, "main", 5, 6}}));
    // A single import on line 1 makes no section, and the line is tested like any other.
    EXPECT_EQ(extract_fallback_sections("use a;\nfn main() {}\n"),
              (std::vector<Section>{{K::Function, "main", 2, 2}}));
    // The block may start anywhere; what lies above it is not tested.
    std::string text = "fn hidden() {}\n";
    for (int i = 2; i < 40; ++i) text += "x\n";
    text += "import late\nfn after() {}\n";
    EXPECT_EQ(
        extract_fallback_sections(text),
        (std::vector<Section>{{K::Imports, "imports", 1, 40}, {K::Function, "after", 41, 41}}));
    EXPECT_TRUE(extract_fallback_sections("").empty());
}

TEST(Outline, RendersSectionsWithCountsAndCutNames) {
    // Each row tries one limit: an ordinary span, a name of 60 bytes, a name of exactly 50 whose
    // end lies before its start, and a line number wider than its column.
    std::vector<Section> sections = {
        {K::Function, "main", 12, 30},
        {K::Class, std::string(60, 'n'), 31, 31},
        {K::Struct, std::string(50, 'm'), 31, 30},
        {K::Imports, "imports", 1234567, 1234568},
    };
    // The dash takes three bytes in UTF-8, so it cannot be repeated with the character-count
    // constructor of std::string.
    std::string dashes;
    for (int i = 0; i < 37; ++i) dashes += "─";
    std::string end_dashes;
    for (int i = 0; i < 31; ++i) end_dashes += "─";
    // The count is end - start + 1, so 12 to 30 gives 19, but never less than 1: 31 to 30 would
    // give 0 and shows 1. A name of 50 bytes stays whole, while one of 60 is cut to 47 plus three
    // dots, 50 again. Line numbers are padded to six places, and a seven-digit one pushes its row
    // to the right instead of being cut.
    std::string expected =
        "File: 'src/a.rs' (40 lines)\n─── Structure " + dashes + "\n" +
        "    12    fn main (19 lines)\n" + "    31    class " + std::string(47, 'n') +
        "... (1 lines)\n" + "    31    struct " + std::string(50, 'm') + " (1 lines)\n" +
        "1234567    imports imports (2 lines)\n" + "─── End of structure " + end_dashes + "\n";
    EXPECT_EQ(render_structure_outline(sections, 40, "src/a.rs"), expected);

    // A cut never splits a character: "é" is two bytes, 23 of them plus "ab" is 48 bytes.
    std::string wide = "ab";
    // Makes 2 + 25 x 2 = 52 bytes but only 27 characters, so the name is cut only because the
    // limit counts bytes.
    for (int i = 0; i < 25; ++i) wide += "é";
    auto out = render_structure_outline({{K::Function, wide, 1, 1}}, 1, "x");
    // Byte 47 would fall in the middle of the 23rd "é", so the cut moves back to 46 bytes: "ab"
    // and 22 whole characters, which are the 44 bytes taken here.
    EXPECT_NE(out.find(" ab" + std::string(wide.substr(2, 44)) + "... (1 lines)"),
              std::string::npos);
}

TEST(Outline, LineCounting) {
    // Empty text has no lines, whereas a lone line break ends one, empty, line.
    EXPECT_EQ(count_lines(""), 0u);
    EXPECT_EQ(count_lines("\n"), 1u);
    // A last line without a line break still counts, and a final line break does not open another
    // line.
    EXPECT_EQ(count_lines("a\nb"), 2u);
    EXPECT_EQ(count_lines("a\r\nb\n"), 2u);
    // The carriage return is removed from the line itself, so Windows line ends do not reach names
    // or patterns.
    EXPECT_EQ(split_lines("a\r\nb\n"), (std::vector<std::string_view>{"a", "b"}));
}

TEST(Cache, KeyIsStableHexOverComponents) {
    auto key = structure_cache_key("/work/src/main.rs");
    EXPECT_FALSE(key.empty());
    // Sixteen hex digits are enough for 64 bits. The key may be shorter, because it is not padded
    // with zeros.
    EXPECT_LE(key.size(), 16u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(key[0], '0');
    // The key names the cache file, so the same path must give the same key on each call or the
    // copy would not be found again.
    EXPECT_EQ(key, structure_cache_key("/work/src/main.rs"));
    // Doubled slashes and "." parts do not change the key, so these spellings of one path share
    // one cache file.
    EXPECT_EQ(structure_cache_key("a//b"), structure_cache_key("a/b"));
    EXPECT_EQ(structure_cache_key("a/./b"), structure_cache_key("a/b"));
    // The boundary between components counts too; joining the parts without it would make these
    // two paths collide.
    EXPECT_NE(structure_cache_key("a/b"), structure_cache_key("ab"));
    EXPECT_NE(structure_cache_key("a/b"), structure_cache_key("a/c"));
}

// GoogleTest builds a new fixture for each test, so no test finds the folders or the HOME setting
// of another.
class Driver : public ::testing::Test {
  protected:
    zv::test::TempDir dir;
    // Declared after dir because its initial value uses dir, and so destroyed before it. Pointing
    // HOME into the temporary folder keeps the per-user folder of whoever runs the tests out of
    // the project search.
    zv::tools::test::ScopedEnv home{"HOME", (dir / "home").string()};
};

TEST_F(Driver, OtherLanguageIsNotRead) {
    // The file does not exist, so any attempt to open it would give an error. Success with an
    // empty structure shows that the extension is judged first.
    auto r = extract_file_structure((dir / "missing.md").string());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, FileStructure{});
}

TEST_F(Driver, MissingFileIsAnError) {
    auto path = (dir / "missing.rs").string();
    auto r = extract_file_structure(path);
    ASSERT_FALSE(r.ok());
    // Only the start of the system's message is compared, after the path exactly as the caller
    // gave it.
    EXPECT_TRUE(r.error().text().starts_with("failed to read file '" + path + "': No such file"))
        << r.error().text();
}

TEST_F(Driver, WritesTheCacheIntoTheNearestProjectFolder) {
    // The project folder lies two levels above the working directory, so the search has to climb
    // to find it.
    std::filesystem::create_directories(dir / "proj/.zorvinta");
    std::filesystem::create_directories(dir / "proj/a/b");
    // Two blank lines, the function on 3 and 4 and six more blank lines make 10, and the section
    // runs from 3 to the end of the file.
    auto file = dir.write("proj/a/b/lib.rs", "\n\nfn run() {\n}\n\n\n\n\n\n\n");
    zv::tools::test::ScopedCwd cwd(dir / "proj/a/b");
    auto r = extract_file_structure(file.string());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->total_lines, 10u);
    EXPECT_EQ(r->sections, (std::vector<Section>{{K::Function, "run", 3, 10}}));

    // The file name is the key of the path as passed to the extraction, so the test must build it
    // from the same string.
    auto cache = dir / "proj/.zorvinta/structures" / (structure_cache_key(file.string()) + ".json");
    auto doc = nlohmann::json::parse(zv::test::read_file(cache));
    struct stat st {};
    // Read from the file itself because the cache stores its modification time, in whole seconds.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Compares the whole document, so an added, renamed or dropped field fails here and calls for
    // a look at the version number. The kind is stored by name, not as a number. The extra braces
    // around the section make an array with one object. Parsing loses spacing and key order, so
    // these are checked on the raw text afterwards.
    EXPECT_EQ(doc, (nlohmann::json{{"mtime", st.st_mtim.tv_sec},
                                   {"path", file.string()},
                                   {"sections",
                                    {{{"depth", 0},
                                      {"end_line", 10},
                                      {"kind", "Function"},
                                      {"name", "run"},
                                      {"start_line", 3}}}},
                                   {"total_lines", 10},
                                   {"version", 2}}));
    // Compact, keys in order.
    EXPECT_TRUE(zv::test::read_file(cache).starts_with("{\"mtime\":"));
}

TEST_F(Driver, EmptyFileAndNoProjectFolder) {
    auto file = dir.write("work/empty.py", "");
    // No project folder exists here, so one is created in the working directory to hold the cache.
    zv::tools::test::ScopedCwd cwd(dir / "work");
    auto r = extract_file_structure(file.string());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, FileStructure{});
    auto cache = dir / "work/.zorvinta/structures" / (structure_cache_key(file.string()) + ".json");
    auto doc = nlohmann::json::parse(zv::test::read_file(cache));
    // An empty outline has to be stored as an empty array; null or an absent field would not
    // compare equal.
    EXPECT_EQ(doc["sections"], nlohmann::json::array());
    EXPECT_EQ(doc["total_lines"], 0);
}

TEST_F(Driver, PerUserFolderIsNotAProjectCache) {
    // HOME is set to this home folder, so its .zorvinta is the nearest one above the source file
    // and yet must be passed over. A new one in home/code takes the cache instead.
    std::filesystem::create_directories(dir / "home/.zorvinta");
    auto file = dir.write("home/code/x.py", "def f():\n    pass\n");
    zv::tools::test::ScopedCwd cwd(dir / "home/code");
    ASSERT_TRUE(extract_file_structure(file.string()).ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "home/.zorvinta/structures"));
    EXPECT_TRUE(std::filesystem::exists(dir / "home/code/.zorvinta/structures"));
}

TEST_F(Driver, UnwritableCacheDoesNotChangeTheResult) {
    // A file where the cache folder should be.
    dir.write("proj/.zorvinta/structures", "not a folder");
    auto file = dir.write("proj/m.go", "package m\n\nfunc A() {}\n");
    zv::tools::test::ScopedCwd cwd(dir / "proj");
    // The cache folder cannot be created over a plain file, and that failure must not turn into an
    // error for the caller.
    auto r = extract_file_structure(file.string());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->sections, (std::vector<Section>{{K::Function, "A", 3, 3}}));
}

// A link where the cache folder (or the project's .zorvinta) should be is refused: nothing is
// written where it points, and the outline is the same.
TEST_F(Driver, LinkedCacheFolderIsNeverWrittenThrough) {
    // The first pass links only the structures folder, the second the whole .zorvinta, so a check
    // of the last path component alone would not pass both.
    for (const char* linked : {".zorvinta/structures", ".zorvinta"}) {
        SCOPED_TRACE(linked);
        // Clears what the previous pass built; on the first pass neither folder exists, which
        // remove_all accepts.
        std::filesystem::remove_all(dir / "proj");
        std::filesystem::remove_all(dir / "outside");
        std::filesystem::create_directories(dir / "outside");
        std::filesystem::create_directories(dir / "proj/.zorvinta");
        // Frees the name for the link. In the first pass there is nothing to remove, which is no
        // error; in the second this deletes the empty .zorvinta just created.
        std::filesystem::remove(dir / "proj" / linked);
        // The first argument is the target and the second the link, so anything written through
        // the link would land in outside.
        std::filesystem::create_directory_symlink(dir / "outside", dir / "proj" / linked);
        std::string py;
        for (int i = 0; i < 2000; ++i) py += "def f" + std::to_string(i) + "():\n    pass\n";
        auto file = dir.write("proj/big.py", py);
        // Lives for one pass only, so it is gone before the next pass removes the folder it points
        // to.
        zv::tools::test::ScopedCwd cwd(dir / "proj");
        auto r = extract_file_structure(file.string());
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->sections.size(), 2000u);
        // Checked after a full extraction, so even a temporary file left behind by a write would
        // show.
        EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
    }
}

TEST_F(Driver, ChangedFileIsOutlinedAfresh) {
    zv::tools::test::ScopedCwd cwd(dir.path());
    auto file = dir.write("m.py", "def a():\n    pass\n");
    // at(0) throws on an empty list, so an outline without sections fails the test instead of
    // reading past the end.
    ASSERT_EQ(extract_file_structure(file.string())->sections.at(0).name, "a");
    // The new text has the same length and is written right after the old one, so neither the size
    // nor a time in whole seconds need tell them apart.
    dir.write("m.py", "def b():\n    pass\n");
    ASSERT_EQ(extract_file_structure(file.string())->sections.at(0).name, "b");
    // Asks again without a change, so that the answer kept from the previous call must be the new
    // one as well.
    ASSERT_EQ(extract_file_structure(file.string())->sections.at(0).name, "b");
}

// The outline of an unchanged file is remembered by the file's status; a rewrite that keeps the
// size and puts the old modification time back is still noticed, for a small file and for one
// too large to hash, and a cache copy that went missing is written again.
TEST_F(Driver, RememberedOutlineFollowsTheFile) {
    zv::tools::test::ScopedCwd cwd(dir.path());
    // Pads the 18 bytes of the definition with '#' to the given size and adds a line break. The
    // file is thus size + 1 bytes and three lines long whatever the name, so swapping 'a' for 'b'
    // leaves the size alone.
    auto body = [](char name, std::size_t size) {
        std::string s = fmt::format("def {}():\n    pass\n", name);
        s.resize(size, '#');
        return s + "\n";
    };
    // One size on each side of the hashing limit, so both ways of noticing a change are used.
    for (std::size_t size : {std::size_t(100), std::size_t(200'000)}) {
        SCOPED_TRACE(size);
        auto file = dir.write("big.py", body('a', size));
        struct stat before {};
        // The times are saved before the rewrite, as they are put back afterwards.
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        ASSERT_EQ(extract_file_structure(file.string())->sections.at(0).name, "a");

        auto cache = dir / ".zorvinta/structures" / (structure_cache_key(file.string()) + ".json");
        // Removes only the copy on disk; the source is untouched, so the next call may answer from
        // memory but must still write the copy again.
        ASSERT_TRUE(std::filesystem::remove(cache));
        auto again = extract_file_structure(file.string());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->sections.at(0).name, "a");
        EXPECT_EQ(again->total_lines, 3u);
        EXPECT_TRUE(std::filesystem::exists(cache));

        dir.write("big.py", body('b', size));
        timespec times[2] = {before.st_atim, before.st_mtim};
        // Restores the modification time to the nanosecond. The status-change time cannot be set
        // this way and moves on, so it still differs for a file that is not hashed.
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        EXPECT_EQ(extract_file_structure(file.string())->sections.at(0).name, "b");
        // The second call must repeat the new outline, which shows that the remembered one was
        // replaced and not just bypassed once.
        EXPECT_EQ(extract_file_structure(file.string())->sections.at(0).name, "b");
        std::filesystem::remove(file);
        // A remembered outline must not answer for a file that has since been deleted.
        EXPECT_FALSE(extract_file_structure(file.string()).ok());
    }
}

}  // namespace
}  // namespace zv::tools::file_structure
