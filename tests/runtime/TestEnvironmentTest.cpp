#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

TEST (TestEnvironment, AllocationCounterSeesOnlyItsOwnThread)
{
    t2test::AllocationCounter counter;
    // Through a volatile pointer: the compiler may otherwise drop an unused new/delete pair.
    int* volatile p = new int (3);
    delete p;
    EXPECT_EQ (counter.allocations(), 1u);
    EXPECT_EQ (counter.deallocations(), 1u);
}
