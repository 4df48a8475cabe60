// Every grammar compiled into the program parses a small sample and finds its function or class,
// and the executable exports each grammar's entry point.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tools/search/outline/grammars.hpp"

namespace {

// Each sample becomes one run of the parameterised test, which loads its grammar into a fresh
// parser, parses the source and searches the tree for the expected node type. A second test runs
// nm on the built program and looks for the same grammars by symbol name. The two lists are
// separate, so a new grammar has to be added to both.
struct Sample {
    const char* name;
    const TSLanguage* (*language)();
    const char* source;
    const char* node_type;  // a node that must appear
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would
// print the struct as raw bytes.
void PrintTo(const Sample& s, std::ostream* os) {
    *os << s.name;
}

// Depth-first search that tests the node itself before its children and stops at the first match.
bool contains_type(TSNode node, const std::string& type) {
    if (type == ts_node_type(node)) return true;
    for (uint32_t i = 0; i < ts_node_child_count(node); ++i)
        if (contains_type(ts_node_child(node, i), type)) return true;
    return false;
}

class Grammar : public ::testing::TestWithParam<Sample> {};

TEST_P(Grammar, ParsesSampleAndFindsDefinition) {
    const Sample& s = GetParam();
    const TSLanguage* lang = s.language();
    ASSERT_NE(lang, nullptr);
    uint32_t abi = ts_language_abi_version(lang);
    // The runtime refuses a language outside this ABI range, so these two checks show the cause
    // before ts_parser_set_language fails below.
    EXPECT_GE(abi, TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION);
    EXPECT_LE(abi, TREE_SITTER_LANGUAGE_VERSION);

    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(),
                                                                  ts_parser_delete);
    ASSERT_TRUE(ts_parser_set_language(parser.get(), lang));
    std::string src = s.source;
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string(parser.get(), nullptr, src.data(), src.size()), ts_tree_delete);
    ASSERT_TRUE(tree);
    TSNode root = ts_tree_root_node(tree.get());
    // Tree-sitter recovers from syntax errors and still returns a tree, so a non-null tree does
    // not prove that the sample parsed.
    EXPECT_FALSE(ts_node_has_error(root)) << ts_node_string(root);
    EXPECT_TRUE(contains_type(root, s.node_type)) << s.name << " lacks " << s.node_type;
}

// The lambda at the end makes the sample's name the test's suffix, so names must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    AllLanguages, Grammar,
    ::testing::Values(
        Sample{"c", tree_sitter_c, "int add(int a, int b) { return a + b; }\n",
               "function_definition"},
        Sample{"cpp", tree_sitter_cpp, "class Box { public: int w; };\nint f() { return 1; }\n",
               "class_specifier"},
        Sample{"go", tree_sitter_go, "package main\nfunc Add(a, b int) int { return a + b }\n",
               "function_declaration"},
        Sample{"java", tree_sitter_java, "class Hello { void run() {} }\n", "class_declaration"},
        Sample{"javascript", tree_sitter_javascript, "function greet(n) { return 'hi ' + n; }\n",
               "function_declaration"},
        Sample{"python", tree_sitter_python, "class A:\n    def f(self):\n        return 1\n",
               "class_definition"},
        Sample{"rust", tree_sitter_rust, "fn main() { let x = 1; }\n", "function_item"},
        Sample{"typescript", tree_sitter_typescript,
               "interface P { x: number }\nfunction f(p: P): number { return p.x; }\n",
               "interface_declaration"},
        Sample{"tsx", tree_sitter_tsx, "const App = () => <div>hi</div>;\nclass C {}\n",
               "class_declaration"},
        Sample{"gdscript", tree_sitter_gdscript, "extends Node\n\nfunc _ready():\n\tpass\n",
               "function_definition"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Executable, ExportsEveryGrammarEntryPoint) {
    // With -D, nm reads the dynamic symbol table, so a grammar that is linked in but not exported
    // is missing from the output.
    std::string cmd = std::string("nm -D --defined-only ") + ZV_EXECUTABLE;
    std::unique_ptr<FILE, decltype(&pclose)> p(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
    for (const char* lang : {"c", "cpp", "go", "java", "javascript", "python", "rust", "typescript",
                             "tsx", "gdscript"}) {
        // The newline ends the match at the full name: "tree_sitter_c" is not satisfied by the
        // line for tree_sitter_cpp.
        std::string sym = std::string(" T tree_sitter_") + lang + "\n";
        EXPECT_NE(out.find(sym), std::string::npos) << "not exported: tree_sitter_" << lang;
    }
}

}  // namespace
