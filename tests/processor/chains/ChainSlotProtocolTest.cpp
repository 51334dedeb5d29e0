// The chain-slot protocol, checked without threads: the publication's steps are interleaved at
// every point with the reader's loads (every way of placing them before, between and after the
// reader's steps), and no interleaving may hand the reader a chain of another generation or one
// that has been freed. The same exploration finds the fault in a reader that loads the pointer
// before the stamp, so it can tell a sound order from an unsound one.

#include "processor/chains/ChainSlot.h"
#include "processor/driver/ChainSlotReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace chain_slot_protocol_test
{

namespace
{
using Tessel2::ChainSlot;
using Tessel2::ChainSlotPublication;
using Tessel2::ChainSlotReadStep;
using Tessel2::PreparedChain;

/** A chain that knows its generation and tells the test when it is freed. */
class ModelChain final : public PreparedChain
{
public:
    ModelChain (std::uint64_t generationBuiltFor, std::set<const PreparedChain*>& aliveChains)
        : generation (generationBuiltFor), alive (aliveChains)
    {
        alive.insert (this);
    }
    ~ModelChain() override { alive.erase (this); }

    std::int32_t getLatencySamples() const noexcept override { return 0; }
    std::int32_t getFixedBlockLength() const noexcept override { return 0; }

    const std::uint64_t generation;

protected:
    void resetChain() noexcept override {}

private:
    std::set<const PreparedChain*>& alive;
};

/** Where the writer's steps go relative to the reader: before it enters, after each of its
    loads, while it uses what it accepted, after it left. */
enum Gap
{
    beforeReader = 0,
    afterEnter,
    afterFirstStamp,
    afterPointer,
    afterSecondStamp,
    whileInUse,
    afterReader,
    numGaps
};

Gap gapAfter (ChainSlotReadStep step)
{
    switch (step)
    {
        case ChainSlotReadStep::entered: return afterEnter;
        case ChainSlotReadStep::stampRead: return afterFirstStamp;
        case ChainSlotReadStep::pointerRead: return afterPointer;
        case ChainSlotReadStep::stampReadAgain: return afterSecondStamp;
    }
    return afterReader;
}

/** One slot, its stamp, and a writer that publishes the given generations one after another, a
    step at a time, as a schedule says. */
struct World
{
    World (bool startPublished, const std::vector<std::uint64_t>& generationsToPublish)
    {
        if (startPublished)
            ChainSlotPublication (slot, stamp, std::make_shared<ModelChain> (1, alive), 1).run();
        for (auto generation : generationsToPublish)
            for (int step = 0; step < ChainSlotPublication::numSteps; ++step)
                steps.push_back (generation);
    }

    /** Takes the writer's steps scheduled into `gap` (and any earlier gap a reader has no
        probe for). */
    void runGap (int gap)
    {
        while (next < steps.size() && schedule[next] <= gap)
        {
            if (next % ChainSlotPublication::numSteps == 0)
                publication.emplace (slot, stamp, std::make_shared<ModelChain> (steps[next], alive), steps[next]);
            (void) publication->step();
            ++next;
        }
    }

    std::set<const PreparedChain*> alive;
    ChainSlot slot;
    std::atomic<std::uint64_t> stamp { 0 };
    /** The generation each writer step publishes, in order. */
    std::vector<std::uint64_t> steps;
    /** The gap of each step (non-decreasing). */
    std::vector<int> schedule;
    std::size_t next = 0;
    std::optional<ChainSlotPublication> publication;
};

/** The probe handed to the reader: runs the steps scheduled after the load it just made. */
struct ScheduleProbe
{
    World* world = nullptr;
    void operator() (ChainSlotReadStep step) const noexcept { world->runGap (gapAfter (step)); }
};

/** The reader this system uses, for a generation. */
struct CheckedReader
{
    CheckedReader (World& world, std::uint64_t generation)
        : reader (world.slot, world.stamp, generation, ScheduleProbe { &world })
    {
    }
    [[nodiscard]] PreparedChain* get() const noexcept { return reader.get(); }
    Tessel2::BasicChainSlotReader<ScheduleProbe> reader;
};

/** An unsound reader for comparison: the pointer first, then one stamp. */
struct PointerFirstReader
{
    PointerFirstReader (World& world, std::uint64_t generation) : slot (world.slot)
    {
        const ScheduleProbe probe { &world };
        slot.users.fetch_add (1);
        probe (ChainSlotReadStep::entered);
        auto* candidate = slot.published.load();
        probe (ChainSlotReadStep::pointerRead);
        const auto stamp = world.stamp.load();
        probe (ChainSlotReadStep::stampReadAgain);
        if (stamp == generation)
            chain = candidate;
    }
    ~PointerFirstReader() { slot.users.fetch_sub (1); }
    [[nodiscard]] PreparedChain* get() const noexcept { return chain; }

    ChainSlot& slot;
    PreparedChain* chain = nullptr;
};

struct Findings
{
    int interleavings = 0;
    int accepted = 0;
    /** A chain of another generation accepted, or one that was freed while the reader held it. */
    int unsound = 0;
    /** Retired chains left after the writer finished and a final release pass. */
    int leaks = 0;
    /** The reader refused a chain that was current for it throughout. */
    int missed = 0;
    std::string firstUnsound;
};

/** Every placement of `numSteps` writer steps into the gaps, non-decreasing. */
void forEachSchedule (int numSteps, const std::function<void (const std::vector<int>&)>& visit)
{
    std::vector<int> schedule (static_cast<std::size_t> (numSteps), 0);
    std::function<void (int, int)> place = [&] (int index, int lowest) {
        if (index == numSteps)
        {
            visit (schedule);
            return;
        }
        for (int gap = lowest; gap < numGaps; ++gap)
        {
            schedule[static_cast<std::size_t> (index)] = gap;
            place (index + 1, gap);
        }
    };
    place (0, 0);
}

/** `generationMatters` false: any published chain is acceptable, only a freed one is a fault. */
template <typename Reader>
Findings explore (bool startPublished, const std::vector<std::uint64_t>& generations, std::uint64_t expected,
                  bool generationMatters = true)
{
    Findings findings;
    const int numSteps = static_cast<int> (generations.size()) * ChainSlotPublication::numSteps;
    forEachSchedule (numSteps, [&] (const std::vector<int>& schedule) {
        World world (startPublished, generations);
        world.schedule = schedule;
        ++findings.interleavings;

        // The generation the chain in the slot holds for the reader's whole visit, if any.
        const std::uint64_t before = startPublished ? 1 : 0;
        const bool settledBefore = std::all_of (schedule.begin(), schedule.end(), [] (int g) { return g == afterReader; });
        const bool settledAfter = std::all_of (schedule.begin(), schedule.end(), [] (int g) { return g == beforeReader; });
        const std::uint64_t steady = settledBefore ? before : (settledAfter ? generations.back() : 0);

        world.runGap (beforeReader);
        {
            std::optional<Reader> reader;
            reader.emplace (world, expected);
            world.runGap (whileInUse);
            if (auto* chain = reader->get())
            {
                ++findings.accepted;
                const bool freed = world.alive.count (chain) == 0;
                if (freed || (generationMatters && static_cast<const ModelChain*> (chain)->generation != expected))
                {
                    if (findings.unsound++ == 0)
                    {
                        std::ostringstream text;
                        if (freed)
                            text << "a freed chain";
                        else
                            text << "a chain of generation " << static_cast<const ModelChain*> (chain)->generation;
                        text << " for generation " << expected << ", steps at gaps";
                        for (int g : schedule)
                            text << ' ' << g;
                        findings.firstUnsound = text.str();
                    }
                }
            }
            else if (generationMatters && steady != 0 && steady == expected)
            {
                ++findings.missed;
            }
        }
        world.runGap (afterReader);
        Tessel2::releaseRetiredChains (world.slot);
        if (! world.slot.retired.empty() || world.alive.size() != 1)
            ++findings.leaks;
    });
    return findings;
}

struct Case
{
    const char* name;
    bool startPublished;
    std::vector<std::uint64_t> generations;
};

const std::vector<Case>& cases()
{
    static const std::vector<Case> all {
        { "first publication into an empty slot", false, { 2 } },
        { "a newer preparation replaces the chain", true, { 2 } },
        { "two preparations replace it in turn", true, { 2, 3 } },
    };
    return all;
}

TEST (ChainSlotProtocol, NoInterleavingOfAPublicationWithTheReaderYieldsAStaleOrFreedChain)
{
    for (const auto& c : cases())
        for (std::uint64_t expected = 1; expected <= 3; ++expected)
        {
            SCOPED_TRACE (std::string (c.name) + ", reader expects generation " + std::to_string (expected));
            const auto findings = explore<CheckedReader> (c.startPublished, c.generations, expected);
            EXPECT_GT (findings.interleavings, 100);
            EXPECT_EQ (findings.unsound, 0) << findings.firstUnsound;
            EXPECT_EQ (findings.leaks, 0);
            // Not vacuous: a chain current for the reader throughout its visit is accepted.
            EXPECT_EQ (findings.missed, 0);
        }
    // And something is accepted at all where the slot ever holds the expected generation.
    EXPECT_GT ((explore<CheckedReader> (true, { 2, 3 }, 2).accepted), 0);
}

TEST (ChainSlotProtocol, TheExplorationCatchesAReaderThatLoadsThePointerBeforeTheStamp)
{
    // The order the readers had before: pointer, then stamp. A reader that loads the old chain
    // and then sees the new stamp takes a chain built for another preparation as current.
    const auto findings = explore<PointerFirstReader> (true, { 2 }, 2);
    EXPECT_GT (findings.unsound, 0);
}

TEST (ChainSlotProtocol, AReaderOfAnyGenerationNeverHoldsAFreedChain)
{
    struct AnyReader
    {
        AnyReader (World& world, std::uint64_t)
            : reader (world.slot, Tessel2::BasicChainSlotReader<ScheduleProbe>::anyGeneration, ScheduleProbe { &world })
        {
        }
        [[nodiscard]] PreparedChain* get() const noexcept { return reader.get(); }
        Tessel2::BasicChainSlotReader<ScheduleProbe> reader;
    };
    for (const auto& c : cases())
    {
        SCOPED_TRACE (c.name);
        const auto findings = explore<AnyReader> (c.startPublished, c.generations, 0, false);
        EXPECT_EQ (findings.unsound, 0) << findings.firstUnsound;
        EXPECT_EQ (findings.leaks, 0);
        EXPECT_GT (findings.accepted, 0);
    }
}
} // namespace

} // namespace chain_slot_protocol_test
