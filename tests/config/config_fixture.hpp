// Shared set-up for the configuration tests: a temporary profile folder in place of the user's
// (through HOME, as for the program), and an environment given as a map.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/config.hpp"
#include "config/locations.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zv::config::test {

class ConfigTest : public ::testing::Test {
  protected:
    ~ConfigTest() override { set_home_provider(nullptr); }

    EnvLookup env() const {
        return [vars = vars](std::string_view name) -> std::optional<std::string> {
            auto it = vars.find(std::string(name));
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    }
    std::filesystem::path home() const { return tmp.path() / "home"; }
    std::filesystem::path user_file() const { return home() / ".zorvinta" / "config.toml"; }
    void write_user(std::string_view text) const { tmp.write("home/.zorvinta/config.toml", text); }
    void write_project(std::string_view text) const {
        tmp.write("project/.zorvinta/config.toml", text);
    }
    Config load() const { return Config::load(tmp.path() / "project", env()); }

    zv::test::TempDir tmp;
    zv::test::ScopedEnv home_var{"HOME", (tmp.path() / "home").string()};
    std::map<std::string, std::string> vars;
};

}  // namespace zv::config::test
