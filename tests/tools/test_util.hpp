// Helpers shared by the tool tests: running a tool, scoped environment and working folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"
#include "tools/tool.hpp"

namespace zv::tools::test {

inline ToolResult run(const Tool& tool, nlohmann::json args) {
    CancelFlag cancel;
    return tool.run(std::move(args), cancel);
}

// The result text, failing the test when the call ended in an error.
inline std::string ok_text(const ToolResult& r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? r.value() : std::string();
}

inline std::string err_text(const ToolResult& r) {
    EXPECT_FALSE(r.ok()) << (r.ok() ? r.value() : "");
    return r.ok() ? std::string() : r.error().display();
}

using zv::test::ScopedEnv;

class ScopedCwd {
  public:
    explicit ScopedCwd(const std::filesystem::path& p) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(p);
    }
    ~ScopedCwd() { std::filesystem::current_path(old_); }

  private:
    std::filesystem::path old_;
};

}  // namespace zv::tools::test
