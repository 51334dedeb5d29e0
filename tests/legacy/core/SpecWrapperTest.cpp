/*
 * Checks how the shared spec derives its values from rate, block and channels, and how it tells
 * its listeners about a change. Listeners register through their base constructor, are called in
 * that order when an update alters a value, and drop out when destroyed. They also share ownership
 * of the spec, so its lifetime is tested together with the buffer pools it owns.
 */
#include "legacy/core/SpecListener.h"
#include "legacy/core/SpecWrapper.h"
#include "legacy/core/dsp/BufferPoolCollection.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace core_spec_wrapper_test
{

namespace
{
using tessel2_legacy_core::SpecListener;
using tessel2_legacy_core::SpecWrapper;

// Notes its name at each notification, so a log shared by several recorders shows the order of the
// calls. The log is held by reference and must outlive the recorder.
struct Recorder : SpecListener
{
    Recorder (std::shared_ptr<SpecWrapper> s, std::string n, std::vector<std::string>& log)
        : SpecListener (std::move (s), std::move (n)), calls (log)
    {
    }
    void specChanged() override { calls.push_back (getName()); }
    std::vector<std::string>& calls;
};

// Fails on demand: it throws while armed and is a silent listener otherwise.
struct Thrower : SpecListener
{
    explicit Thrower (std::shared_ptr<SpecWrapper> s) : SpecListener (std::move (s), "thrower") {}
    void specChanged() override
    {
        if (armed)
            throw std::runtime_error ("Listener failed.");
    }
    bool armed = true;
};
} // namespace

TEST (LegacySpecWrapper, StartsAtPlaceholderValuesAndDerivesTheRest)
{
    SpecWrapper spec;
    EXPECT_EQ (spec.sampleRate, 400.0);
    EXPECT_EQ (spec.maxBlockSize, 512);
    EXPECT_EQ (spec.numChannels, 2);
    EXPECT_DOUBLE_EQ (spec.nyquist, 200.0);
    EXPECT_DOUBLE_EQ (spec.invSampleRate, 0.0025);
    EXPECT_DOUBLE_EQ (spec.twoOverSampleRate, 0.005);
    EXPECT_DOUBLE_EQ (spec.samplesPerMs, 0.4);

    spec.update (48000.0, 256, 1);
    EXPECT_DOUBLE_EQ (spec.nyquist, 24000.0);
    EXPECT_DOUBLE_EQ (spec.samplesPerMs, 48.0);
    EXPECT_DOUBLE_EQ (spec.invSampleRate, 1.0 / 48000.0);

    spec.update (0.0, 256, 1); // a rate that is not positive counts as 44.1 kHz
    EXPECT_EQ (spec.sampleRate, 44100.0);
}

TEST (LegacySpecWrapper, NotifiesInRegistrationOrderOnlyWhenAValueChanges)
{
    auto spec = std::make_shared<SpecWrapper>();
    std::vector<std::string> calls;
    auto a = std::make_unique<Recorder> (spec, "a", calls);
    auto b = std::make_unique<Recorder> (spec, "b", calls);
    auto c = std::make_unique<Recorder> (spec, "c", calls);
    EXPECT_TRUE (calls.empty()) << "the base constructor reaches only the base's empty slot";

    spec->update (48000.0, 512, 2);
    EXPECT_EQ (calls, (std::vector<std::string> { "a", "b", "c" }));

    calls.clear();
    spec->update (48000.0, 512, 2);
    EXPECT_TRUE (calls.empty());

    // Each step differs from the one before in a single value, first the rate, then the block,
    // then the channels, so each of them must be enough to notify by itself.
    for (const auto& change : { std::tuple { 44100.0, 512, 2 }, std::tuple { 44100.0, 64, 2 }, std::tuple { 44100.0, 64, 1 } })
    {
        calls.clear();
        spec->update (std::get<0> (change), std::get<1> (change), std::get<2> (change));
        EXPECT_EQ (calls.size(), 3u);
    }

    // A listener destroyed in the middle leaves the others in their order.
    b.reset();
    EXPECT_EQ (spec->listeners.size(), 2u);
    calls.clear();
    spec->update (96000.0, 64, 1);
    EXPECT_EQ (calls, (std::vector<std::string> { "a", "c" }));
}

TEST (LegacySpecWrapper, ListenerThatThrowsClearsUpdatingAndReachesTheCaller)
{
    auto spec = std::make_shared<SpecWrapper>();
    std::vector<std::string> calls;
    Recorder before (spec, "before", calls);
    Thrower thrower (spec);
    Recorder after (spec, "after", calls);

    EXPECT_THROW (spec->update (48000.0, 128, 2), std::runtime_error);
    EXPECT_FALSE (spec->updating.load());
    EXPECT_EQ (spec->sampleRate, 48000.0) << "the spec keeps its new values";
    // The exception ends the round at the thrower, so listeners registered later are not told of
    // the new values.
    EXPECT_EQ (calls, (std::vector<std::string> { "before" }));

    thrower.armed = false;
    calls.clear();
    // The rate has to differ from the 48000 kept by the failed update, or nobody would be
    // notified.
    spec->update (44100.0, 128, 2);
    EXPECT_EQ (calls, (std::vector<std::string> { "before", "after" }));
}

TEST (LegacySpecWrapper, SpecIsFreedWithItsLastListenerEvenWithPools)
{
    std::weak_ptr<SpecWrapper> watch;
    {
        auto spec = std::make_shared<SpecWrapper>();
        watch = spec;
        // The spec owns the pools and they refer back to it. If they shared ownership of the spec,
        // the two would keep each other alive and the last check would fail.
        spec->pools = std::make_unique<tessel2_legacy_core::dsp::BufferPoolCollection> (*spec);
        spec->pools->addPool ("block", 10, -1.0);
        std::vector<std::string> calls;
        Recorder r (spec, "r", calls);
        // From here on the recorder holds the only owning pointer; its destruction at the end of
        // the scope frees the spec.
        spec.reset();
        EXPECT_FALSE (watch.expired());
    }
    EXPECT_TRUE (watch.expired());
}

} // namespace core_spec_wrapper_test
