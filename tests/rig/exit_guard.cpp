// A process that exits while a test runs (a fatal alert's exit, a stray
// exit() on some thread) would leave ctest a zero status, which reads as a
// pass. This turns such an exit into a failure that names the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

void exit_inside_a_test()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Death tests exit on purpose, in a child of their own.
    if (!test || ::testing::internal::InDeathTestChild()) return;
    std::fprintf(stderr, "\nThe process exited inside %s.%s, before the test ended.\n", test->test_suite_name(),
                 test->name());
    std::fflush(stderr);
    std::_Exit(1);
}

const bool g_guard_registered = std::atexit(exit_inside_a_test) == 0;

}  // namespace
