// The main() of every test executable: a decoder child started by a test (the program starts its
// own executable again for that) runs the decoder; otherwise the tests run.
#include <gtest/gtest.h>

#include "platform/bounded_child.hpp"

int main(int argc, char** argv) {
    if (auto status = zv::platform::decoder_child_main(argc, argv)) return *status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
