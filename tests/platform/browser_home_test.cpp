// The browser's private home: the user's trusted authorities are copied into it, their private
// keys are not (and a copy an earlier start left goes).
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/browser_quiet.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

TEST(BrowserHome, GetsTheTrustedAuthoritiesAndNoPrivateKeys) {
    zv::test::TempDir user, profile;
    for (const char* f : {"cert9.db", "key4.db", "pkcs11.txt", "key3.db", "cert8.db"})
        user.write(std::string(".pki/nssdb/") + f, std::string("content of ") + f);
    zv::test::ScopedEnv home("HOME", user.path().string());
    // A key left by an earlier start goes too.
    profile.write("p/home/.pki/nssdb/key4.db", "left over");
    private_browser_env(profile / "p");
    const fs::path db = profile / "p" / "home" / ".pki" / "nssdb";
    EXPECT_EQ(zv::test::read_file(db / "cert9.db"), "content of cert9.db");
    EXPECT_EQ(zv::test::read_file(db / "pkcs11.txt"), "content of pkcs11.txt");
    EXPECT_EQ(zv::test::read_file(db / "cert8.db"), "content of cert8.db");
    EXPECT_FALSE(fs::exists(db / "key4.db"));
    EXPECT_FALSE(fs::exists(db / "key3.db"));
}

}  // namespace
}  // namespace zv::platform
