#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace test_environment_test
{

// Every test process runs with HOME and the XDG folders inside a temporary folder,
// so that no test can read or write the real user's files.
TEST (TestEnvironment, HomeAndXdgFoldersAreTemporary)
{
    const auto home = t2test::testHome().string();
    ASSERT_FALSE (home.empty());
    for (const char* variable : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_DATA_DIRS" })
    {
        const char* value = std::getenv (variable);
        ASSERT_NE (value, nullptr) << variable;
        EXPECT_EQ (std::string (value).rfind (home, 0), 0u) << variable << " = " << value;
    }
}

namespace
{
// Keeps the compiler from eliding the allocation below.
int* volatile escapedPointer = nullptr;
} // namespace

TEST (TestEnvironment, AllocationCounterCountsThisThreadOnly)
{
    std::size_t allocations = 0, deallocations = 0, otherThreadAllocations = 0;
    {
        t2test::AllocationCounter counter;
        escapedPointer = new int (3);
        delete escapedPointer;

        std::thread other ([&] {
            t2test::AllocationCounter otherCounter;
            escapedPointer = new int (4);
            delete escapedPointer;
            otherThreadAllocations = otherCounter.allocations();
        });
        other.join();
        // The thread object's own start-up allocations are made on this thread: read before.
        allocations = counter.allocations();
        deallocations = counter.deallocations();
    }
    EXPECT_GE (allocations, 1u);
    EXPECT_GE (deallocations, 1u);
    EXPECT_EQ (otherThreadAllocations, 1u);
}

} // namespace test_environment_test
