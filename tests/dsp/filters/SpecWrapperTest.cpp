/*
 * Checks how one shared audio spec tells its dependent blocks about a changed block size, channel
 * count or rate. Listeners register on construction, configure themselves once there, and are then
 * notified in registration order by update, or by prepare when a value differs or the call is
 * forced. Recording listeners write their names to a common log, from which the tests read order
 * and count. Harder cases are a listener built in the middle of a pass, one that throws, and one
 * that leaves. Listeners hold a share of the spec, so it lives as long as they do.
 */
#include "dsp/filters/SpecListener.h"
#include "dsp/filters/SpecWrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace filters_spec_wrapper_test
{

namespace
{
/** Records every notification in a shared log and what it saw of the spec at the time. */
class RecordingListener : public core::SpecListener
{
public:
    RecordingListener (std::shared_ptr<core::SpecWrapper> s, std::string n, std::vector<std::string>& sharedLog)
        : SpecListener (std::move (s), std::move (n)), log (sharedLog)
    {
        // The qualified call names the version that runs: during construction a derived override
        // is not reached, so a FailingListener is configured here without its own check. It also
        // means that notifications stands at 1 once a listener exists.
        RecordingListener::specChanged();
    }

    void specChanged() override
    {
        ++notifications;
        // Copies the value seen during the notification, which shows whether the spec was already
        // updated when this listener was called.
        preparedBlockSize = spec->maxBlockSize;
        // The name is logged before onChange runs, so a listener built inside that callback
        // appears after its builder.
        log.push_back (name);
        if (onChange)
            onChange();
    }

    // A reference to a log owned by the test, which must outlive the listener.
    std::vector<std::string>& log;
    // Empty unless a test sets it after construction, so it does not run for the constructor's own
    // notification.
    std::function<void()> onChange;
    int notifications = 0;
    int preparedBlockSize = 0;
};

/** A block whose preparation fails once its spec asks for more than it can take. */
class FailingListener : public RecordingListener
{
public:
    using RecordingListener::RecordingListener;

    void specChanged() override
    {
        // The base part runs first, so a failing listener is still counted and logged before it
        // throws.
        RecordingListener::specChanged();
        if (spec->maxBlockSize > limit)
            throw std::runtime_error (message);
    }

    // The highest int means no failure until a test lowers the limit. The comparison is strict, so
    // a block size equal to the limit passes.
    int limit = std::numeric_limits<int>::max();
    std::string message = "The impulse response could not be prepared.";
};

// Spec and log shared by the listeners of one test. Declare it before them, so that they are
// destroyed first and their reference to the log stays valid.
struct Group
{
    std::shared_ptr<core::SpecWrapper> spec = std::make_shared<core::SpecWrapper> (512, 2, 44100.0);
    std::vector<std::string> log;

    std::unique_ptr<RecordingListener> make (const std::string& name)
    {
        return std::make_unique<RecordingListener> (spec, name, log);
    }
};
} // namespace

TEST (SpecWrapper, DerivedValuesFollowTheRate)
{
    core::SpecWrapper spec (512, 2, 48000.0);
    EXPECT_DOUBLE_EQ (spec.halfSampleRate, 24000.0);
    EXPECT_DOUBLE_EQ (spec.inverseSampleRate, 1.0 / 48000.0);
    EXPECT_DOUBLE_EQ (spec.inverseHalfSampleRate, 1.0 / 24000.0);
    EXPECT_DOUBLE_EQ (spec.samplesPerMillisecond, 48.0);
    EXPECT_EQ (spec.getNumListeners(), 0u);

    // A second prepare must refresh the derived values as well as the stored ones, here half of
    // 96000 and 96 samples per millisecond.
    spec.prepare (256, 1, false, 96000.0);
    EXPECT_EQ (spec.maxBlockSize, 256);
    EXPECT_EQ (spec.numChannels, 1);
    EXPECT_DOUBLE_EQ (spec.halfSampleRate, 48000.0);
    EXPECT_DOUBLE_EQ (spec.inverseSampleRate, 1.0 / 96000.0);
    EXPECT_DOUBLE_EQ (spec.inverseHalfSampleRate, 1.0 / 48000.0);
    EXPECT_DOUBLE_EQ (spec.samplesPerMillisecond, 96.0);
}

TEST (SpecWrapper, PrepareNotifiesEveryListenerOnceOnAChangeOrWhenForced)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The expected field counts notifications from prepare alone, without the one from the
    // constructor.
    struct Case { const char* what; int block, channels; bool force; double rate; int expected; };
    const Case cases[] = {
        { "same values", 512, 2, false, 44100.0, 0 },
        { "same values, forced", 512, 2, true, 44100.0, 1 },
        { "block size only", 256, 2, false, 44100.0, 1 },
        { "channel count only", 512, 1, false, 44100.0, 1 },
        { "rate only", 512, 2, false, 48000.0, 1 },
        { "a rate that is not a number", 512, 2, false, nan, 1 },
    };
    for (const auto& c : cases)
    {
        // Each case gets a new group, so its prepare is compared with 512, 2 and 44100 and not
        // with values left by the case before.
        Group group;
        auto a = group.make ("a"), b = group.make ("b"), d = group.make ("c");
        group.spec->prepare (c.block, c.channels, c.force, c.rate);
        for (const auto* listener : { a.get(), b.get(), d.get() })
            EXPECT_EQ (listener->notifications, 1 + c.expected) << c.what;
    }

    // NaN on the stored side counts as a change too.
    Group group;
    auto a = group.make ("a");
    group.spec->prepare (512, 2, false, nan);
    group.spec->prepare (512, 2, false, nan);
    // One from the constructor and one from each prepare. NaN compares unequal even to itself, so
    // the second identical call still counts as a change.
    EXPECT_EQ (a->notifications, 3);
}

TEST (SpecWrapper, ListenersAreNotifiedInRegistrationOrderAndKeepItWhenOneLeaves)
{
    Group group;
    auto a = group.make ("a");
    auto b = group.make ("b");
    auto c = group.make ("c");
    auto d = group.make ("d");
    EXPECT_EQ (group.spec->getNumListeners(), 4u);

    // Drops the entries written by the constructors. The update that follows notifies although no
    // value has changed.
    group.log.clear();
    group.spec->update();
    EXPECT_EQ (group.log, (std::vector<std::string> { "a", "b", "c", "d" }));

    // Removing from the middle must keep the others in order; filling the gap with the last
    // listener would give a, d, c.
    b.reset();
    EXPECT_EQ (group.spec->getNumListeners(), 3u);
    group.log.clear();
    group.spec->update();
    EXPECT_EQ (group.log, (std::vector<std::string> { "a", "c", "d" }));
}

TEST (SpecWrapper, ABlockBuiltDuringAnUpdateIsRegisteredAndConfiguredByItsConstructor)
{
    Group group;
    auto outer = group.make ("outer");
    auto last = group.make ("last");
    std::unique_ptr<RecordingListener> inner;
    // The null check builds the inner listener in the first pass only. It registers itself while
    // the spec is still going through its listeners, so the pass has to cope with a list that
    // grows.
    outer->onChange = [&] {
        if (inner == nullptr)
            inner = group.make ("inner");
    };

    group.log.clear();
    group.spec->update();
    // The new block runs its own specChanged in its constructor and is not notified again in the
    // pass that built it; the next update reaches it after the others.
    EXPECT_EQ (group.log, (std::vector<std::string> { "outer", "inner", "last" }));
    ASSERT_NE (inner, nullptr);
    EXPECT_EQ (inner->notifications, 1);

    group.log.clear();
    group.spec->update();
    EXPECT_EQ (group.log, (std::vector<std::string> { "outer", "last", "inner" }));
}

TEST (SpecWrapper, ListenersKeepTheirSpecAlive)
{
    std::vector<std::string> log;
    auto spec = std::make_shared<core::SpecWrapper> (64, 1, 44100.0);
    // Watches the spec without owning it, so the count of owners is unaffected.
    const std::weak_ptr<core::SpecWrapper> watch = spec;
    auto listener = std::make_unique<RecordingListener> (spec, "SampleDelay", log);
    EXPECT_EQ (listener->getName(), "SampleDelay");
    // Gives up the test's own share; the listener's share alone now keeps the spec alive.
    spec.reset();
    EXPECT_FALSE (watch.expired());
    listener.reset();
    EXPECT_TRUE (watch.expired());
}

TEST (SpecWrapper, AThrowingListenerLeavesTheOthersPreparedAndTheFailureIsReported)
{
    Group group;
    auto first = group.make ("first");
    // Registered between the others, so that second and third come after the throw and show
    // whether the pass goes on.
    auto failing = std::make_unique<FailingListener> (group.spec, "failing", group.log);
    failing->limit = 512;
    auto second = group.make ("second");
    auto third = group.make ("third");

    try
    {
        // 1024 exceeds the limit of 512. The exception may leave prepare only after the remaining
        // listeners have been notified.
        group.spec->prepare (1024, 2, false, 44100.0);
        FAIL() << "the failure was not reported";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "The impulse response could not be prepared.");
    }

    for (const auto* listener : { first.get(), second.get(), third.get() })
        EXPECT_EQ (listener->preparedBlockSize, 1024) << listener->getName();
    EXPECT_EQ (failing->notifications, 2);

    // The mutex was released: another thread can register (and unregister) a block.
    std::thread other ([&] { auto late = std::make_unique<RecordingListener> (group.spec, "late", group.log); });
    // If the mutex were still held, registration in the other thread would block and the test
    // would hang at this join.
    other.join();

    // The first failure is the one reported when several listeners fail.
    auto alsoFailing = std::make_unique<FailingListener> (group.spec, "also failing", group.log);
    // 2048 is above both limits, so both listeners throw in the same pass. The older one comes
    // first and its message must win.
    alsoFailing->limit = 512;
    alsoFailing->message = "second failure";
    // The inner catch checks the message and throws again, so that the outer macro still sees the
    // exception and its type.
    EXPECT_THROW (
        {
            try
            {
                group.spec->prepare (2048, 2, false, 44100.0);
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ (e.what(), "The impulse response could not be prepared.");
                throw;
            }
        },
        std::runtime_error);
    for (const auto* listener : { first.get(), second.get(), third.get() })
        EXPECT_EQ (listener->preparedBlockSize, 2048) << listener->getName();

    // Once the failing blocks are gone updates succeed again.
    failing.reset();
    alsoFailing.reset();
    // 4096 is far above both limits, so success shows that destroyed listeners are no longer
    // called.
    EXPECT_NO_THROW (group.spec->prepare (4096, 2, false, 44100.0));
    EXPECT_EQ (third->preparedBlockSize, 4096);
}

} // namespace filters_spec_wrapper_test
