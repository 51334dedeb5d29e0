/*
 * Covers lazily created process-wide objects in two parts. Counted uses a SingletonHolder to show
 * that racing first uses build one object and that deleting it makes room for a new one. The
 * resource tests then replace the GlobalBinaryDataHolder with one that looks names up in a small
 * fake registry. The tests share process-wide state, so they delete leftovers first or uninstall
 * the fake lookup afterwards.
 */
#include "runtime/core/GlobalBinaryDataHolder.h"
#include "runtime/core/SingletonHolder.h"

#include "tests/support/TestSupport.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace singleton_holder_test
{

namespace
{
// A process-wide object made the way the library makes its own.
class Counted : public juce::DeletedAtShutdown
{
public:
    static Counted* getInstance() { return holder().get(); }
    static Counted* getWithoutCreating() { return holder().getWithoutCreating(); }
    // Makes the holder forget this object; otherwise it would go on handing out a pointer to freed
    // memory.
    ~Counted() override { holder().clear (this); }

    static inline std::atomic<int> constructions { 0 };
    // Starts non-null, so a null seen later must be the answer the constructor got.
    Counted* reentrantAnswer = this;

private:
    friend class core::SingletonHolder<Counted>;
    Counted()
    {
        ++constructions;
        reentrantAnswer = getInstance(); // a re-entrant call while being created
    }
    static core::SingletonHolder<Counted>& holder()
    {
        // A function-local static is built once, on first use, even when several threads arrive
        // together.
        static core::SingletonHolder<Counted> instance;
        return instance;
    }
};
} // namespace

TEST (SingletonHolder, ConcurrentFirstUsesCreateOneObject)
{
    // Removes an object left by an earlier test; deleting null does nothing.
    delete Counted::getWithoutCreating();
    Counted::constructions = 0;

    constexpr int threadCount = 8;
    std::vector<Counted*> seen (threadCount, nullptr);
    // Holds the threads back until all have been started, so that their first calls are likely to
    // overlap.
    t2test::Gate go;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back ([&, t] {
            go.waitOpen();
            // The vector has its full size already and each thread writes its own slot, so no lock
            // is needed.
            seen[static_cast<std::size_t> (t)] = Counted::getInstance();
        });
    go.open();
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ (Counted::constructions.load(), 1);
    ASSERT_NE (seen.front(), nullptr);
    for (auto* instance : seen)
        EXPECT_EQ (instance, seen.front());
    // Asking for the object during its own construction gives null instead of recursing or
    // deadlocking.
    EXPECT_EQ (seen.front()->reentrantAnswer, nullptr);
}

TEST (SingletonHolder, DeletionAtShutdownForgetsTheObjectAndTheNextUseCreatesAnother)
{
    auto* first = Counted::getInstance();
    ASSERT_NE (first, nullptr);
    Counted::constructions = 0;

    delete first; // what the library's shutdown does to each deleted-at-shutdown object
    EXPECT_EQ (Counted::getWithoutCreating(), nullptr);

    auto* second = Counted::getInstance();
    ASSERT_NE (second, nullptr);
    EXPECT_EQ (Counted::constructions.load(), 1);
    EXPECT_EQ (Counted::getInstance(), second);
}

namespace
{
const char* fakeRegistry (const char* name, int& size)
{
    static const char themeJson[] = "{\"theme\":1}";
    if (std::strcmp (name, "default_theme_json") == 0)
    {
        // Leaves out the terminating zero: the array has 12 bytes and the reported size is 11.
        size = static_cast<int> (sizeof (themeJson) - 1);
        return themeJson;
    }
    size = 0;
    return nullptr;
}

// A fresh holder that copies whatever lookup is installed now.
core::GlobalBinaryDataHolder* freshHolder (core::ResourceLookupFunction lookup)
{
    core::installResourceLookup (lookup);
    // getInstance() may create a holder just to have it deleted; either way the next call builds a
    // new one.
    delete core::GlobalBinaryDataHolder::getInstance();
    return core::GlobalBinaryDataHolder::getInstance();
}
} // namespace

TEST (GlobalBinaryDataHolder, FindsEmbeddedResourcesUnderTheirEmbeddedNames)
{
    auto* holder = freshHolder (fakeRegistry);
    ASSERT_NE (holder, nullptr);

    struct Case
    {
        const char* name;
        const char* expected; // null: no such resource
    };
    // Spaces and dots both count as underscores, so the first three names all reach
    // default_theme_json.
    const Case cases[] {
        { "default theme.json", "{\"theme\":1}" },
        { "default_theme_json", "{\"theme\":1}" },
        { "default.theme.json", "{\"theme\":1}" },
        { "missing.json", nullptr },
        { "", nullptr },
    };
    for (const auto& c : cases)
    {
        // A value no lookup would report, so a 0 afterwards proves that the call wrote it.
        int size = -1;
        const char* data = holder->getNamedResource (c.name, size);
        if (c.expected == nullptr)
        {
            EXPECT_EQ (data, nullptr) << c.name;
            EXPECT_EQ (size, 0) << c.name;
        }
        else
        {
            ASSERT_NE (data, nullptr) << c.name;
            EXPECT_EQ (std::string (data, static_cast<std::size_t> (size)), c.expected) << c.name;
        }
    }
    freshHolder (nullptr);
}

TEST (GlobalBinaryDataHolder, WithoutARegistryNothingIsFound)
{
    auto* holder = freshHolder (nullptr);
    int size = -1;
    EXPECT_EQ (holder->getNamedResource ("default theme.json", size), nullptr);
    EXPECT_EQ (size, 0);

    // The lookup is copied when the holder's record is made, on first use.
    core::installResourceLookup (fakeRegistry);
    // The call above already fixed the empty lookup for this holder, so the registry installed
    // since has no effect on it.
    EXPECT_EQ (holder->getNamedResource ("default theme.json", size), nullptr);
    core::installResourceLookup (nullptr);
}

} // namespace singleton_holder_test
