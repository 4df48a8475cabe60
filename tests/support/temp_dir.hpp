// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zv::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

    // Writes a file (creating its folders) and returns its path.
    std::filesystem::path write(std::string_view rel, std::string_view content) const;
    std::string read(std::string_view rel) const;

  private:
    std::filesystem::path path_;
};

// Reads a whole file; empty when it is missing.
std::string read_file(const std::filesystem::path& p);

}  // namespace zv::test
