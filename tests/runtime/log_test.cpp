// The loggers' first output, before the program installs its own: stderr with a UTC stamp.
#include "runtime/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

TEST(EarlyLog, StderrLinesCarryARealTimeStamp) {
    std::FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    std::fflush(stderr);
    int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_GE(::dup2(::fileno(capture), 2), 0);
    zv::log::get("zv_early_log_test").error("early line {}", 7);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);

    std::rewind(capture);
    std::string text;
    char buf[512];
    while (auto n = std::fread(buf, 1, sizeof buf, capture)) text.append(buf, n);
    std::fclose(capture);
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z \S*error\S* early line 7)")))
        << text;
}

}  // namespace
