// main() of every sandbox test program: enter the sandbox, then run the tests.
#include <gtest/gtest.h>

#include <cstring>

#include "sandbox.h"

int main(int argc, char **argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (!listing) {
        sbx::Enter();
    }
    return RUN_ALL_TESTS();
}
