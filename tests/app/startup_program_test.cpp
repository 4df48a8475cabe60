// The program itself on the interactive road without a terminal: start-up cannot size the
// interface, so the program ends with the error exit before it has opened anything.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ProgramEntry, WithoutATerminalTheInterfaceEndsWithTheErrorExit) {
    const char* bin_dir = std::getenv("ZV_BINARY_DIR");
    if (!bin_dir) GTEST_SKIP() << "ZV_BINARY_DIR is not set (run through ctest)";
    const auto program = std::filesystem::path(bin_dir) / "src/cli/zorvinta";
    zv::test::TempDir home;
    zv::platform::RunOptions opts;
    opts.spawn.env = {{"HOME", home.path().string()}};
    opts.spawn.cwd = home.path();
    opts.timeout = 60s;
    auto r = zv::platform::run_capture({program.string()}, opts);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status.code, 1);
    EXPECT_NE(r->err.find("Zorvinta exited with error: cannot read the terminal size"),
              std::string::npos)
        << r->err;
    // The last line is the entry's own report.
    auto last = r->err.rfind("Error: cannot read the terminal size");
    ASSERT_NE(last, std::string::npos) << r->err;
    EXPECT_EQ(r->err.find('\n', last), r->err.size() - 1);
    EXPECT_FALSE(std::filesystem::exists(home / ".zorvinta/memory"));
}

}  // namespace
