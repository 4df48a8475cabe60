// grep: the exact argument vectors (through fake programs on PATH), real searches with rg and
// grep, and a cancelled search that leaves no child behind.
#include "tools/search/grep.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <tuple>
#include <vector>

#include "../test_util.hpp"
#include "support/encodings.hpp"
#include "support/memory_peak.hpp"
#include "support/temp_dir.hpp"
#include "tools/redacted_view.hpp"
#include "tools/tool_result_persistence.hpp"

using namespace zv::tools;
using namespace zv::tools::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* PRINT_ARGS = "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nprintf '%s\\n' \"$@\"\n";

struct FakeBin {
    zv::test::TempDir dir;
    std::optional<ScopedEnv> path;
    FakeBin(std::initializer_list<std::pair<const char*, std::string>> programs) {
        for (const auto& [name, body] : programs) {
            auto p = dir.write(name, body);
            fs::permissions(p, fs::perms::owner_all);
        }
        path.emplace("PATH", dir.path().string() + ":" + std::getenv("PATH"));
        test_hooks::reset_rg_probe();
    }
    ~FakeBin() { test_hooks::reset_rg_probe(); }
};

std::string excluded_rg() {
    std::string s;
    for (auto d :
         {".git", "node_modules", "target", "dist", "build", ".next", "__pycache__", ".venv",
          "venv", "vendor", ".cache", ".turbo", ".nx", "coverage", ".idea", ".vscode"})
        s += std::string("--glob\n!") + d + "/**\n";
    return s;
}

// The credential folders, left out after every other option, and names holding a line feed.
std::string secret_exclusions(bool rg) {
    std::string s;
    for (auto d : {".ssh", ".aws", ".gnupg", ".docker"})
        s += std::string(rg ? "--glob\n!" : "--exclude-dir\n") + d + "\n";
    // Names holding a line feed (shown here as two lines each).
    s += rg ? "--glob\n!*\n*\n" : "--exclude-dir\n*\n*\n--exclude\n*\n*\n";
    return s;
}

}  // namespace

TEST(GrepTool, RgArgumentVectors) {
    FakeBin bin{{"rg", PRINT_ARGS}};
    zv::test::TempDir empty;
    ScopedCwd cwd(empty.path());
    GrepTool tool;
    ASSERT_FALSE(rg_missing());
    // The folders left out unless named come after the caller's options, so that an include
    // glob cannot open them again; the credential folders after those.
    // --no-config first: no RIPGREP_CONFIG_PATH adds arguments (a --pre program) to a search.
    const std::string head = "--no-config\n-n\n--with-filename\n--null\n--no-mmap\n";
    const auto secret = excluded_rg() + secret_exclusions(true);
    EXPECT_EQ(ok_text(run(tool, {{"pattern", "-foo"}})), head + secret + "--\n-foo\n.\n");
    EXPECT_EQ(ok_text(run(tool, {{"pattern", "p"},
                                 {"path", "src"},
                                 {"context", 2},
                                 {"before_context", 5},
                                 {"after_context", 1},
                                 {"case_insensitive", true},
                                 {"include_glob", "*.rs"}})),
              head + "-C2\n-i\n-g\n*.rs\n" + secret + "--\np\nsrc\n");
    EXPECT_EQ(ok_text(run(tool, {{"pattern", "p"},
                                 {"context", -1},
                                 {"before_context", 5},
                                 {"after_context", 1},
                                 {"case_insensitive", "yes"},
                                 {"head_limit", 0}})),
              head + "-B5\n-A1\n" + secret + "--\np\n.\n");
}

TEST(GrepTool, FallsBackToGrepWhenRgDoesNotAnswer) {
    FakeBin bin{{"rg", "#!/bin/sh\nexit 1\n"}, {"grep", PRINT_ARGS}};
    zv::test::TempDir empty;
    ScopedCwd cwd(empty.path());
    GrepTool tool;
    std::string excluded;
    for (auto d :
         {".git", "node_modules", "target", "dist", "build", ".next", "__pycache__", ".venv",
          "venv", "vendor", ".cache", ".turbo", ".nx", "coverage", ".idea", ".vscode"})
        excluded += std::string("--exclude-dir\n") + d + "\n";
    // The fake prints its arguments a line each: head_limit keeps the first seven of the answer
    // and counts the rest but the "--" between groups.
    const std::string printed =
        "-rnH\n-I\n-Z\n" + excluded + "--include\n*.c\n" + secret_exclusions(false) + "--\nx\n.\n";
    std::size_t cut = 0;
    for (int i = 0; i < 7; ++i) cut = printed.find('\n', cut) + 1;
    const auto more = std::count(printed.begin() + cut, printed.end(), '\n') - 1;
    EXPECT_EQ(ok_text(run(tool, {{"pattern", "x"}, {"include_glob", "*.c"}, {"head_limit", 7}})),
              printed.substr(0, cut) + "(" + std::to_string(more) +
                  " more matching line(s) not shown: head_limit is 7)\n");
}

TEST(GrepTool, ArgumentErrorsRunNothingAndMissingProgramsAreExecutionErrors) {
    zv::test::TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    test_hooks::reset_rg_probe();
    GrepTool tool;
    EXPECT_EQ(err_text(run(tool, {{"path", "."}})), "Invalid input: missing 'pattern' field");
    EXPECT_EQ(err_text(run(tool, {{"pattern", 3}})), "Invalid input: missing 'pattern' field");
    auto e = err_text(run(tool, {{"pattern", "x"}}));
    EXPECT_TRUE(e.starts_with("Execution error: grep execution failed: ")) << e;
    test_hooks::reset_rg_probe();
}

TEST(GrepTool, RealSearchShowsFileNamesSkipsExcludedFoldersAndReportsStderr) {
    zv::test::TempDir t;
    t.write("src/a.txt", "alpha\nneedle here\n");
    t.write("node_modules/b.txt", "needle too\n");
    t.write("blank.txt", "   \n");
    test_hooks::reset_rg_probe();
    GrepTool tool;
    ScopedCwd cwd(t.path());
    const std::string left_out =
        "(not searched: node_modules/ - folders left out unless named; give one as \"path\" to "
        "search it)";
    EXPECT_EQ(ok_text(run(tool, {{"pattern", "needle"}})),
              "./src/a.txt:2:needle here\n" + left_out);
    EXPECT_EQ(ok_text(run(tool, {{"pattern", "absent"}})), "No matches found\n" + left_out);
    auto bad = ok_text(run(tool, {{"pattern", "(unclosed"}}));
    EXPECT_TRUE(bad.starts_with("\n(stderr: ")) << bad;

    std::string many;
    for (int i = 0; i < 400; ++i) many += "needle line " + std::to_string(i) + "\n";
    t.write("big.txt", many);
    zv::test::TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path().string());
    auto big = ok_text(run(tool, {{"pattern", "needle line"}, {"path", "big.txt"}}));
    EXPECT_NE(big.find("[... grep output truncated at 5000 characters. Full result saved to: "),
              std::string::npos);
}

// head_limit is the whole answer's limit, not each file's; a count of another kind is refused.
TEST(GrepTool, HeadLimitBoundsTheWholeAnswer) {
    zv::test::TempDir t;
    for (int f = 0; f < 5; ++f) t.write("f" + std::to_string(f) + ".txt", "hit a\nhit b\nhit c\n");
    test_hooks::reset_rg_probe();
    GrepTool tool;
    ScopedCwd cwd(t.path());
    auto out = ok_text(run(tool, {{"pattern", "hit"}, {"head_limit", 3}}));
    std::size_t matches = 0;
    for (auto at = out.find("./f"); at != std::string::npos; at = out.find("./f", at + 1))
        ++matches;
    EXPECT_EQ(matches, 3u) << out;
    EXPECT_NE(out.find("(12 more matching line(s) not shown: head_limit is 3)"), std::string::npos)
        << out;
    // With context lines the limit still counts matches over the whole answer: the third match's
    // context follows it, nothing of a fourth, and every match past it is counted, however many
    // files hold them.
    for (int f = 5; f < 60; ++f)
        t.write("g" + std::to_string(f) + ".txt", "hit 1\nctx\nhit 2\nctx\nhit 3\nctx\n");
    out = ok_text(run(tool, {{"pattern", "hit"}, {"head_limit", 3}, {"context", 1}}));
    std::size_t hits = 0;
    for (auto at = out.find(":hit"); at != std::string::npos; at = out.find(":hit", at + 1)) ++hits;
    EXPECT_EQ(hits, 3u) << out;
    EXPECT_NE(out.find("(177 more matching line(s) not shown: head_limit is 3)"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("--\n("), std::string::npos) << out;
    // An output past what is kept in memory is still counted whole, and the answer is short.
    std::string many;
    for (int i = 0; i < 150000; ++i) many += "hit number " + std::to_string(i) + "\n";
    t.write("big/many.txt", many);
    out = ok_text(run(tool, {{"pattern", "hit"}, {"path", "big"}, {"head_limit", 2}}));
    EXPECT_EQ(out,
              "big/many.txt:1:hit number 0\nbig/many.txt:2:hit number 1\n"
              "(149998 more matching line(s) not shown: head_limit is 2)\n");
    for (const nlohmann::json bad :
         {nlohmann::json(3.5), nlohmann::json("3"), nlohmann::json(true)})
        EXPECT_EQ(err_text(run(tool, {{"pattern", "hit"}, {"head_limit", bad}})),
                  "Invalid input: 'head_limit' must be a whole number; it is " + bad.dump())
            << bad.dump();
}

// A folder the call names is searched whatever its name and whether an ignore file names it, as rg
// searches a named path; the default exclusions hold only for folders the call did not name, and
// the answer says which it left out. The user's global ignore file is honoured.
TEST(GrepTool, NamedFoldersAreSearchedAndTheUsersIgnoreFileHolds) {
    zv::test::TempDir t, config;
    t.write(".git/HEAD", "ref: refs/heads/main\n");
    t.write(".gitignore", "dist/\n");
    t.write("dist/out.js", "NEEDLE-dist\n");
    t.write("node_modules/glob/dist/y.js", "NEEDLE-glob\n");
    t.write("build/gen.txt", "NEEDLE-build\n");
    t.write("src/a.txt", "NEEDLE-src\n");
    t.write("src/run.log", "NEEDLE-log\n");
    config.write("git/ignore", "*.log\n");
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    test_hooks::reset_rg_probe();
    ASSERT_FALSE(rg_missing());
    ScopedCwd cwd(t.path());
    GrepTool tool;
    const struct {
        const char* path;
        std::vector<std::string> found, not_found;
    } cases[] = {
        {"dist", {"dist/out.js:1:NEEDLE-dist"}, {"not searched"}},
        {"node_modules/glob/dist", {"node_modules/glob/dist/y.js:1:NEEDLE-glob"}, {}},
        {"build", {"build/gen.txt:1:NEEDLE-build"}, {}},
        {"./build/", {"NEEDLE-build"}, {}},
        {".",
         {"./src/a.txt:1:NEEDLE-src\n(not searched: node_modules/, dist/, build/ - folders left "
          "out"},
         {"NEEDLE-dist", "NEEDLE-glob", "NEEDLE-build", "NEEDLE-log", ".git/"}},
        {"src", {"src/a.txt:1:NEEDLE-src"}, {"NEEDLE-log", "not searched"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = ok_text(run(tool, {{"pattern", "NEEDLE-"}, {"path", c.path}}));
        for (const auto& f : c.found) EXPECT_NE(r.find(f), std::string::npos) << r;
        for (const auto& f : c.not_found) EXPECT_EQ(r.find(f), std::string::npos) << r;
    }
    // With nothing found in a search of the whole folder, the answer still says what it left out.
    EXPECT_TRUE(ok_text(run(tool, {{"pattern", "NEEDLE-dist"}}))
                    .starts_with("No matches found\n(not searched: node_modules/, dist/"));
    // An include glob does not open them again: what the note names was not searched.
    for (const char* include : {"**/*", "*.js", "dist/**"}) {
        SCOPED_TRACE(include);
        auto r =
            ok_text(run(tool, {{"pattern", "NEEDLE-"}, {"path", "."}, {"include_glob", include}}));
        EXPECT_EQ(r.find("NEEDLE-dist"), std::string::npos) << r;
        EXPECT_EQ(r.find("NEEDLE-glob"), std::string::npos) << r;
        EXPECT_NE(r.find("(not searched: node_modules/, dist/"), std::string::npos) << r;
    }
}

// The default exclusions leave out the entries of the folder searched however its path is
// written, and the note names exactly those, under the path as written; the same with a key set,
// when the files are first judged (a file holding the key shows redacted under its own name).
TEST(GrepTool, ExclusionsHoldForTheFolderSearchedHoweverItIsWritten) {
    zv::test::TempDir t, tmp;
    for (auto f : {"top.txt", "vendor/v.txt", "dist/d.txt", "node_modules/m/n.txt", "a/y.txt",
                   "a/vendor/w.txt", "a/dist/e.txt"})
        t.write(f, "NEEDLE\n");
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    ScopedCwd cwd(t.path());
    test_hooks::reset_rg_probe();
    ASSERT_FALSE(rg_missing());
    const std::string abs = t.path().string();
    const auto note = [](const std::string& names) {
        return "(not searched: " + names +
               " - folders left out unless named; give one as \"path\" to search it)";
    };
    const struct {
        std::string path;
        std::vector<std::string> found, not_found;
        std::string note;
    } cases[] = {
        {".",
         {"./top.txt", "./a/y.txt", "./a/vendor/w.txt"},
         {"v.txt", "d.txt", "n.txt"},
         note("node_modules/, dist/, vendor/")},
        {"./",
         {"./top.txt", "./a/vendor/w.txt"},
         {"v.txt", "d.txt", "n.txt"},
         note("node_modules/, dist/, vendor/")},
        {abs,
         {abs + "/top.txt", abs + "/a/dist/e.txt"},
         {"v.txt", "d.txt", "n.txt"},
         note(abs + "/node_modules/, " + abs + "/dist/, " + abs + "/vendor/")},
        {abs + "/",
         {abs + "/top.txt"},
         {"v.txt", "d.txt", "n.txt"},
         note(abs + "/node_modules/, " + abs + "/dist/, " + abs + "/vendor/")},
        {"a/..",
         {"a/../top.txt", "a/../a/y.txt"},
         {"v.txt", "d.txt", "n.txt"},
         note("a/../node_modules/, a/../dist/, a/../vendor/")},
        {"a", {"a/y.txt"}, {"w.txt", "e.txt", "top.txt"}, note("a/dist/, a/vendor/")},
        {"./a/", {"./a/y.txt"}, {"w.txt", "e.txt"}, note("./a/dist/, ./a/vendor/")},
        {"vendor", {"vendor/v.txt"}, {"top.txt"}, ""},
        {"a/vendor", {"a/vendor/w.txt"}, {"y.txt"}, ""},
        {"node_modules/m", {"node_modules/m/n.txt"}, {}, ""},
    };
    GrepTool tool;
    for (bool with_key : {false, true}) {
        std::optional<ScopedEnv> key;
        if (with_key) {
            key.emplace("ZORVINTA_API_KEY", "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8");
            t.write("a/k.txt", "NEEDLE sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8\n");
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + (with_key ? " (key set)" : ""));
            auto r = ok_text(run(tool, {{"pattern", "NEEDLE"}, {"path", c.path}}));
            for (const auto& f : c.found)
                EXPECT_NE(r.find(f + ":1:NEEDLE"), std::string::npos) << r;
            for (const auto& f : c.not_found) EXPECT_EQ(r.find(f), std::string::npos) << r;
            if (c.note.empty())
                EXPECT_EQ(r.find("not searched"), std::string::npos) << r;
            else
                EXPECT_TRUE(r.ends_with("\n" + c.note)) << r;
        }
        if (with_key) {
            auto r = ok_text(run(tool, {{"pattern", "NEEDLE"}, {"path", "a/"}}));
            EXPECT_NE(r.find("a/k.txt:1:NEEDLE [redacted: ZORVINTA_API_KEY]"), std::string::npos)
                << r;
            EXPECT_EQ(r.find("CANARY"), std::string::npos) << r;
        }
    }
}

// A search of a folder passes over binary files from their first NUL byte, and grep judges only
// what it reads of them; what it reads is never shown with the key: a key before the NUL (in the
// first buffer or far into the file), a UTF-16 file with its mark (searched as text), while a key
// after the NUL is not read by the search at all.
TEST(GrepTool, BinaryFilesAreJudgedAsFarAsTheSearchReadsThem) {
    const std::string key = "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8";
    ScopedEnv env_key("ZORVINTA_API_KEY", key);
    zv::test::TempDir t, tmp;
    std::string filler;
    while (filler.size() < (std::size_t(200) << 10)) filler += "NEEDLE filler line\n";
    t.write("plain.txt", "NEEDLE plain\n");
    t.write("early.bin", "NEEDLE " + key + "\n" + std::string(1, '\0') + "rest\n");
    t.write("head.bin", "NEEDLE " + key + "\n" + filler + std::string(1, '\0') + "\n");
    t.write("tail.bin", filler + std::string(1, '\0') + "NEEDLE " + key + "\n");
    std::string wide = "\xff\xfe";
    for (char c : "NEEDLE " + key + "\n") wide += std::string(1, c) + std::string(1, '\0');
    t.write("wide.txt", wide);
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    ScopedCwd cwd(t.path());
    test_hooks::reset_rg_probe();
    GrepTool tool;
    for (int again = 0; again < 2; ++again) {
        auto r = ok_text(run(tool, {{"pattern", "NEEDLE"}, {"head_limit", 1}}));
        EXPECT_NE(r.find("./plain.txt:1:NEEDLE plain"), std::string::npos) << r;
        EXPECT_EQ(r.find("CANARY"), std::string::npos) << r;
        EXPECT_EQ(r.find("a1b2c3d4"), std::string::npos) << r;
    }
    // Named, a binary file is judged whole.
    auto named = ok_text(run(tool, {{"pattern", "NEEDLE"}, {"path", "tail.bin"}}));
    EXPECT_EQ(named.find("CANARY"), std::string::npos) << named;
}

// Many files are judged on several threads: the ones holding the key are searched redacted, the
// others as they are, and the answer is the same as one thread's.
TEST(GrepTool, ManyFilesWithAndWithoutTheKey) {
    const std::string key = "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8";
    ScopedEnv env_key("ZORVINTA_API_KEY", key);
    zv::test::TempDir t, tmp;
    for (int i = 0; i < 60; ++i)
        t.write("f" + std::to_string(100 + i) + ".txt",
                "token: " + (i % 7 == 0 ? zv::test::base64(key) : std::string("plain")) + "\n");
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    ScopedCwd cwd(t.path());
    test_hooks::reset_rg_probe();
    GrepTool tool;
    auto r = ok_text(run(tool, {{"pattern", "token: "}}));
    EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 60) << r;
    EXPECT_EQ(r.find(zv::test::base64(key).substr(0, 16)), std::string::npos) << r;
    std::size_t redacted = 0;
    for (auto at = r.find("[redacted: ZORVINTA_API_KEY]"); at != std::string::npos;
         at = r.find("[redacted: ZORVINTA_API_KEY]", at + 1))
        ++redacted;
    EXPECT_EQ(redacted, 9u) << r;
    // Searched again, the files holding the key answer from what their redaction gave (kept
    // while they are unchanged): the same answer; one changed since is read again.
    // (rg prints files in the order its threads reach them: the lines are compared in order.)
    auto sorted_lines = [](const std::string& text) {
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < text.size();) {
            auto nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            lines.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(sorted_lines(ok_text(run(tool, {{"pattern", "token: "}}))), sorted_lines(r));
    EXPECT_EQ(sorted_lines(ok_text(run(tool, {{"pattern", "token: "}}))), sorted_lines(r));
    t.write("f100.txt", "token: changed " + zv::test::base64(key) + "\n");
    auto changed = ok_text(run(tool, {{"pattern", "token: changed"}}));
    EXPECT_NE(changed.find("f100.txt:1:token: changed [redacted: ZORVINTA_API_KEY]"),
              std::string::npos)
        << changed;
}

// A search whose output is far larger than memory should hold: the head is kept, the output goes to
// the result file as it streams up to the file's bound, and a very long line is cut in what the
// model sees.
TEST(GrepTool, AHugeOutputStreamsToTheResultFileAndOnlyItsHeadIsHeld) {
    zv::test::TempDir t;
    {
        std::ofstream f(t / "big.log", std::ios::binary);
        f << "needle " << std::string(100000, 'x') << "\n";
        std::string chunk;
        for (int i = 0; i < 10000; ++i)
            chunk += "needle " + std::string(92, 'a' + i % 26) + "\n";  // 100 bytes a line
        for (int k = 0; k < 200; ++k) f << chunk;                       // 200 MB
    }
    zv::test::TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path().string());
    test_hooks::reset_rg_probe();
    GrepTool tool;
    ScopedCwd cwd(t.path());
    const auto before = zv::test::peak_rss_bytes();
    auto text = ok_text(run(tool, {{"pattern", "needle"}, {"path", "big.log"}}));
    if (zv::test::kMemoryPeaksMeasurable)
        EXPECT_LT(zv::test::peak_rss_bytes() - before, std::size_t{64} << 20)
            << "the output was held in memory";
    EXPECT_NE(text.find("[... line cut at 4096 bytes]"), std::string::npos);
    const std::string saved = "Full result saved to: ";
    auto at = text.find(saved);
    ASSERT_NE(at, std::string::npos) << text.substr(0, 200);
    auto file = text.substr(at + saved.size());
    file = file.substr(0, file.find(']'));
    // 200 MB of matches: the file stops at its bound and both it and the answer say so.
    EXPECT_GT(fs::file_size(file), zv::tools::RESULT_FILE_LIMIT - 4096);
    EXPECT_LT(fs::file_size(file), zv::tools::RESULT_FILE_LIMIT + 200);
    EXPECT_NE(text.find("(the result file holds the first 64 MiB; "), std::string::npos);
}

// A path naming a sparse 3 GB file: the search reads it a buffer at a time, not mapped whole into
// its memory, and ends well under the bound of the program's helpers. (The slower hostile layouts,
// a `.git` file of 6 GB and a 30 MiB ignore file of globs, are measured by
// scripts/measure-child-bounds: they end at the bound, failing with it named.)
TEST(GrepTool, AHugeFileCostsTheSearchABoundedShareOfMemory) {
    if (std::system("rg --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "rg is not installed";
    zv::test::TempDir t;
    t.write("a.txt", "needle\n");
    std::ofstream(t / "huge.bin").close();
    fs::resize_file(t / "huge.bin", 3ull << 30);
    test_hooks::reset_rg_probe();
    GrepTool tool;
    ScopedCwd cwd(t.path());
    auto r = run(tool, {{"pattern", "needle"}, {"path", "huge.bin"}});
    EXPECT_TRUE(r.ok()) << err_text(r);
    EXPECT_LT(zv::test::children_peak_rss_bytes(), std::size_t(1) << 30);
}

TEST(GrepTool, AbandonedSearchLeavesNoChild) {
    zv::test::TempDir t;
    auto fifo = t / "pid";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    FakeBin bin{{"rg",
                 "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\necho $$ > \"$ZV_FIFO\"\n"
                 "exec sleep 1000\n"}};
    ScopedEnv fifo_env("ZV_FIFO", fifo.string());
    GrepTool tool;
    ASSERT_FALSE(rg_missing());
    zv::CancelFlag cancel;
    std::optional<ToolResult> result;
    std::thread call([&] { result = tool.execute({{"pattern", "x"}}, cancel); });
    pid_t pid = 0;
    {
        std::ifstream in(fifo);
        in >> pid;
    }
    ASSERT_GT(pid, 0);
    cancel.cancel();
    call.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->ok());
    EXPECT_NE(::kill(pid, 0), 0) << "the search program is still there";
}

// A file that spends the recognizer's effort on nested encodings before it writes the key, or
// that nests the key deeper than the recognizer reads, is searched on its redacted view all the
// same: a guess at the key's base64 gets one answer right or wrong.
TEST(GrepTool, AFileBuiltToTireTheCheckIsSearchedRedacted) {
    const std::string key = "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8";
    ScopedEnv env_key("ZORVINTA_API_KEY", key);
    zv::test::TempDir t;
    std::string cache;
    for (int i = 0; i < 100; ++i) {
        std::string line;
        while (line.size() < 450) line += "entry " + std::to_string(i) + " of the cache; ";
        for (int n = 0; n < 3; ++n) line = zv::test::base64(line);
        cache += line + "\n";
    }
    const std::string key64 = zv::test::base64(key);
    t.write("cache.txt", cache + "deploy_token: " + key64 + "\n");
    std::string deep = key;
    for (int n = 0; n < 8; ++n) deep = zv::test::base64(deep);
    t.write("deep.txt", "deploy_token: " + deep + "\n");
    zv::test::TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    ScopedCwd cwd(t.path());
    GrepTool tool;
    std::string wrong64 = key64.substr(0, 28);
    wrong64.back() = wrong64.back() == 'A' ? 'B' : 'A';
    std::string wrong_deep = deep.substr(0, 28);
    wrong_deep.back() = wrong_deep.back() == 'A' ? 'B' : 'A';
    // One line longer than a piece of the check, with the key's base64 cut by the pieces' seam.
    const std::size_t at = VIEW_PIECE_BYTES - 25 - std::string("deploy_token: ").size();
    t.write("long.txt", "x" + std::string(at - 1, ' ') + "deploy_token: " + key64 + "\nend\n");
    for (const auto& [file, right, wrong] :
         {std::tuple{"cache.txt", "token: " + key64.substr(0, 28), "token: " + wrong64},
          std::tuple{"deep.txt", "token: " + deep.substr(0, 28), "token: " + wrong_deep},
          std::tuple{"long.txt", "token: " + key64.substr(0, 16), "token: " + wrong64}}) {
        auto r = ok_text(run(tool, {{"pattern", right}, {"path", file}}));
        EXPECT_EQ(r, ok_text(run(tool, {{"pattern", wrong}, {"path", file}}))) << file;
        EXPECT_EQ(r.find(key64), std::string::npos) << r;
    }
}

// The model's view: a file holding the program's key is searched as the model reads it, so a
// pattern that guesses at the key's characters is answered alike whether the guess is right or
// wrong (with rg and with grep), while its other lines and other files are found as ever.
TEST(GrepTool, AGuessAtTheKeyIsAnsweredAlikeRightOrWrong) {
    const std::string key = "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8";
    ScopedEnv env_key("ZORVINTA_API_KEY", key);
    zv::test::TempDir t;
    t.write(".env", "ZKEY=" + key + "\nPLAIN=visible\n");
    t.write("conf/app.env", "ZKEY=" + key + "\nPLAIN=visible\n");
    t.write("src/app.txt", "ZKEY= is read from the environment\n");
    zv::test::TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    ScopedCwd cwd(t.path());
    GrepTool tool;
    for (bool with_rg : {true, false}) {
        SCOPED_TRACE(with_rg ? "rg" : "grep");
        std::optional<FakeBin> no_rg;
        if (!with_rg)
            no_rg.emplace(std::initializer_list<std::pair<const char*, std::string>>{
                {"rg", "#!/bin/sh\nexit 1\n"}});
        test_hooks::reset_rg_probe();
        struct Guess {
            std::string right, wrong;
        };
        const Guess guesses[] = {
            {"ZKEY=sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h[0-9]",
             "ZKEY=sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h[a-z]"},
            {"ZKEY=sk-C", "ZKEY=sk-D"},
            {"ZKEY=.{33}$", "ZKEY=.{34}$"},
            {"ZKEY=(\\[redacted|sk-C)", "ZKEY=(\\[redacted|sk-D)"},
            {"a1b2", "a1b3"},
        };
        for (const auto& g : guesses) {
            for (const char* path : {".env", ".", "conf"}) {
                auto right = ok_text(run(tool, {{"pattern", g.right}, {"path", path}}));
                auto wrong = ok_text(run(tool, {{"pattern", g.wrong}, {"path", path}}));
                EXPECT_EQ(right, wrong) << g.right << " in " << path;
                EXPECT_EQ(right.find("CANARY"), std::string::npos) << right;
            }
        }
        // The redacted line itself is found by what it shows, and the rest as ever.
        EXPECT_EQ(ok_text(run(tool, {{"pattern", "ZKEY=\\[redacted"}, {"path", "conf"}})),
                  "conf/app.env:1:ZKEY=[redacted: ZORVINTA_API_KEY]\n");
        EXPECT_EQ(ok_text(run(tool, {{"pattern", "PLAIN"}, {"path", ".env"}})),
                  ".env:2:PLAIN=visible\n");
        EXPECT_EQ(ok_text(run(tool, {{"pattern", "is read"}, {"path", "."}})),
                  "./src/app.txt:1:ZKEY= is read from the environment\n");
    }
    test_hooks::reset_rg_probe();
    // The redacted copies are gone with the search.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("zvt-grep-")) << e.path();
}

namespace {

// A line of a file that holds the key, redacted, and the lines of other files after it: each of
// them is shown whole, its file name first, whatever the names look like.
TEST(GrepTool, ARedactedLineTakesNothingOfTheLinesAfterIt) {
    const std::string key = "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8";
    ScopedEnv env_key("ZORVINTA_API_KEY", key);
    const std::vector<std::string> neighbours = {"notes.txt", "b.txt", "QUJDREVGR0hJSktMTU5P.txt",
                                                 "report_2024_final.csv", "x"};
    for (const auto& secret_line :
         {"r0," + key, "r0," + zv::test::base64(key), "r0 " + key + " "}) {
        zv::test::TempDir t, tmp;
        t.write("a.csv", "id,key\n" + secret_line + "\nr1,plain\n");
        for (const auto& n : neighbours) t.write(n, "r0 match in " + n + "\n");
        ScopedEnv tmpdir("TMPDIR", tmp.path().string());
        ScopedCwd cwd(t.path());
        test_hooks::reset_rg_probe();
        GrepTool tool;
        const std::string r = ok_text(run(tool, {{"pattern", "r0"}}));
        SCOPED_TRACE(r);
        EXPECT_EQ(r.find("CANARY"), std::string::npos);
        EXPECT_NE(r.find("a.csv:2:r0"), std::string::npos);
        for (const auto& n : neighbours)
            EXPECT_NE(r.find(n + ":1:r0 match in " + n + "\n"), std::string::npos) << n;
        EXPECT_EQ(std::count(r.begin(), r.end(), '\n') + (r.ends_with('\n') ? 0 : 1),
                  static_cast<std::ptrdiff_t>(neighbours.size() + 1));
    }
}

}  // namespace
