// What the widget and screen tests compare a drawn buffer with: a row of cells as text, and the
// whole buffer against a snapshot in tests/tui/golden (ZV_UPDATE_GOLDEN=1 writes it instead).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"
#include "tui/buffer.hpp"

namespace zv::test {

inline std::string row(const tui::Buffer& b, std::uint16_t y) {
    std::string s;
    for (std::uint16_t x = 0; x < b.area().width; ++x) s += b.at(x, y).symbol;
    return s;
}

inline void expect_golden(const std::string& name, const tui::Buffer& b) {
    const char* src = std::getenv("ZV_SOURCE_DIR");
    auto path = std::filesystem::path(src ? src : ".") / "tests/tui/golden" / (name + ".txt");
    std::string got = b.to_text();
    if (std::getenv("ZV_UPDATE_GOLDEN")) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << got;
        return;
    }
    EXPECT_EQ(got, read_file(path))
        << "snapshot " << name << " differs; run with ZV_UPDATE_GOLDEN=1 to accept";
}

}  // namespace zv::test
