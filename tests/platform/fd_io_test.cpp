// Whole-buffer writes and reads to the end, through a real pipe and a closed descriptor.
#include "platform/fd_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {

TEST(FdIo, LargerThanAPipeBufferArrivesWhole) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    std::string sent(1 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 + 7);
    int write_result = -1;
    std::thread writer([&] {
        write_result = zv::platform::write_all(p[1], sent);
        ::close(p[1]);
    });
    std::string got = "head:";
    EXPECT_EQ(zv::platform::read_all(p[0], got), 0);
    writer.join();
    ::close(p[0]);
    EXPECT_EQ(write_result, 0);
    EXPECT_EQ(got, "head:" + sent);  // appended after what was there
}

TEST(FdIo, ErrorsComeBackAsTheirNumber) {
    std::string out;
    EXPECT_EQ(zv::platform::read_all(-1, out), EBADF);
    EXPECT_EQ(zv::platform::write_all(-1, "x"), EBADF);
    EXPECT_EQ(zv::platform::write_all(-1, ""), 0);  // nothing to write is no write
}

}  // namespace
