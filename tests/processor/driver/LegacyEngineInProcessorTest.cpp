// The first edition's real engine inside the processor (the product's chain factory, the editor's
// metering switched on): what the engine reports reaches the records the editor reads (the meter
// snapshot's stage reductions, the stereo scope, the display curve and the level record), the
// same as a second chain of the same build reports them to a sink of the test's own, and the
// audio thread allocates nothing over host blocks that automate every "ts1_" parameter, with the
// telemetry attached and a factor switch between them.

#include "processor/chains/ProductChainFactory.h"
#include "tests/processor/LegacyTelemetryTestAccess.h"
#include "tests/processor/ProcessorTestSupport.h"
#include "tests/processor/ProductChainsSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace legacy_engine_in_processor_test
{

namespace
{
using Access = Tessel2::LegacyTelemetryTestAccess;

struct Fixture
{
    std::unique_ptr<Tessel2::Processor> p = std::make_unique<Tessel2::Processor>();

    explicit Fixture (int factor, bool truePeak)
    {
        p->getProductState().gui.setDynamicStateValue ("legacy_true_peak", Miro::Json::Value (truePeak ? 1 : 0));
        t2test::selectEngineAndFactors (*p, true, factor, 0);
        p->prepareToPlay (48000.0, 512);
        EXPECT_TRUE (t2test::waitForAllProductChains (*p));
        p->editorMeteringActive = true;
    }
    ~Fixture() { p->releaseResources(); }

    std::vector<float> left = signal(), right = signal();

    static std::vector<float> signal()
    {
        std::vector<float> s (48000);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = 0.3f * std::sin (0.031f * static_cast<float> (i)) + 0.1f * std::sin (0.47f * static_cast<float> (i));
        return s;
    }
};

TEST (LegacyEngineInProcessor, TheLevelRecordCarriesTheEnginesLoudnessAndNoTruePeakWhileItIsOff)
{
    Fixture f (0, false);
    auto left = f.left, right = f.right;
    t2test::runThrough (*f.p, left.data(), right.data(), static_cast<int> (left.size()), 480);
    const auto* record = f.p->getLegacyTruePeakRecords().read();
    ASSERT_NE (record, nullptr);
    ASSERT_TRUE (record->valid);
    EXPECT_FALSE (record->strictTruePeakEnabled);
    EXPECT_EQ (record->inputSamplePeakDb, -100.0f);
    EXPECT_EQ (record->inputTruePeakDb, -100.0f);
    EXPECT_EQ (record->finalOutputSamplePeakDb, -100.0f);
    EXPECT_EQ (record->finalOutputTruePeakDb, -100.0f);
    auto* chain = f.p->readChainSlot (Tessel2::legacyEngineKind, 0);
    ASSERT_NE (chain, nullptr);
    const auto loudness = chain->getLegacyOutputLoudness();
    EXPECT_EQ (record->outputSourceLufs, loudness.integratedLufs);
    EXPECT_EQ (record->outputTargetLufs, loudness.shortTermLufs);
}

TEST (LegacyEngineInProcessor, AllocatesNothingWhileEveryFirstEditionParameterMoves)
{
#ifdef T2_SANITIZED
    constexpr int blocks = 400;
#else
    constexpr int blocks = 10000;
#endif
    Fixture f (0, true);
    std::vector<juce::AudioProcessorParameter*> automated;
    for (auto* parameter : f.p->getParameters())
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter);
            withId != nullptr && withId->paramID.startsWith ("ts1_"))
            automated.push_back (parameter);
    // The monitor modes among them: the processor's own stage plays them (the engine always gets
    // mode 0), its responses queued from the audio thread as the mode moves through 4 and 5.
    ASSERT_EQ (automated.size(), 29u);
    Access::telemetry (*f.p).scopeEnabled = true;

    std::size_t allocations = 0, deallocations = 0;
    juce::MidiBuffer midi;
    auto run = [&] (int count) {
        t2test::AllocationCounter counter;
        for (int b = 0; b < count; ++b)
        {
            // Every parameter moves on every block, as a host's automation sets them.
            for (std::size_t i = 0; i < automated.size(); ++i)
                automated[i]->setValue (static_cast<float> ((b * 7 + static_cast<int> (i) * 13) % 101) / 100.0f);
            const auto offset = static_cast<std::size_t> ((b * 64) % 47936);
            float* channels[] = { f.left.data() + offset, f.right.data() + offset };
            juce::AudioBuffer<float> buffer (channels, 2, 64);
            f.p->processBlock (buffer, midi);
        }
        allocations += counter.allocations();
        deallocations += counter.deallocations();
    };
    run (blocks / 2);
    t2test::selectEngineAndFactors (*f.p, true, 2, 0); // the factor switch crossfades between chains
    run (blocks / 2);
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (deallocations, 0u);
    EXPECT_TRUE (f.p->isTelemetryActive());
    EXPECT_EQ (f.p->getLegacyCrossfader().current, 2) << "the switch reached the new factor's chain";
    EXPECT_NE (f.p->readLegacyScope(), nullptr);
}
//==============================================================================
// A bad input sample.

TEST (LegacyEngineInProcessor, ABadInputSampleLeavesTheOutputFiniteOnceItHasPassed)
{
    Fixture f (0, false);
    const int latency = f.p->getLatencySamples();
    ASSERT_GT (latency, 0);
    constexpr int block = 256;
    const int total = 48000;
    const int bad = 4 * block + 17;
    auto left = f.left, right = f.right;
    left[static_cast<std::size_t> (bad)] = std::numeric_limits<float>::quiet_NaN();
    right[static_cast<std::size_t> (bad + 5)] = std::numeric_limits<float>::infinity();
    t2test::runThrough (*f.p, left.data(), right.data(), total, block);
    // The bad samples come out `latency` samples late; the stages may smear them over a few
    // blocks more, never for good.
    int lastNonFinite = -1;
    for (int i = 0; i < total; ++i)
        if (! std::isfinite (left[static_cast<std::size_t> (i)]) || ! std::isfinite (right[static_cast<std::size_t> (i)]))
            lastNonFinite = i;
    EXPECT_LE (lastNonFinite, bad + 5 + latency + 3 * 64) << "latency " << latency;
}

//==============================================================================
// The engine's reports, against a second chain of the same build.


/** Keeps what the engine reports in one block: its meter values in order, a copy of the block
    it gives the scope, its display fields and its newest true-peak readouts. */
class BlockRecordingSink final : public Tessel2::legacy::TelemetrySink
{
public:
    struct MeterCall
    {
        int index;
        float value;
        float delayMs;
    };

    void startBlock()
    {
        meterCalls.clear();
        scopeCalls = displayCalls = 0;
    }

    void publishStereoScope (const core::dsp::DspBuffer& block) noexcept override
    {
        ++scopeCalls;
        scope.setSize (block.getNumChannels(), block.getNumSamples());
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            std::memcpy (scope.getWritePointer (ch), block.getReadPointer (ch), static_cast<std::size_t> (block.getNumSamples()) * sizeof (float));
    }
    void beginSaturationCapture (const core::dsp::DspBuffer&, int, bool) noexcept override {}
    void endSaturationCapture (const core::dsp::DspBuffer&) noexcept override {}
    void recordSamplePeaks (const core::dsp::DspBuffer&) noexcept override {}
    void setMeterValue (int index, float value, float delayMs) noexcept override { meterCalls.push_back ({ index, value, delayMs }); }
    void publishDisplayRecord (const Tessel2::LegacyDisplayFields* fields) noexcept override
    {
        if (fields != nullptr)
        {
            ++displayCalls;
            display = *fields;
        }
    }
    void writeStageGain (const core::dsp::DspBuffer&, int) noexcept override {}
    core::dsp::DspBuffer gainScratch (int, int) noexcept override { return {}; }
    void recordDecimatedGain (const core::dsp::DspBuffer&, int, float) noexcept override {}
    void recordClipperGain (const core::dsp::DspBuffer&, int, float) noexcept override {}
    void recordGain (const core::dsp::DspBuffer&) noexcept override {}
    void setTruePeakReadouts (const Tessel2::TruePeakReadouts& readouts) noexcept override
    {
        ++truePeakCalls;
        truePeak = readouts;
    }

    /** The snapshot's chain fields these calls give: indices 1..3 the multiband reductions
        (replaced, one shared delay), 0 the smooth reduction, 4 and 5 summed into the loud
        limiter's, 6 and 7 summed into the post-clipper's, 8 the true-peak limiter's (largest);
        every field 0 before the block. */
    [[nodiscard]] Tessel2::MeterChainFields expectedFields() const
    {
        Tessel2::MeterChainFields f;
        for (const auto& c : meterCalls)
        {
            switch (c.index)
            {
                case 1: f.gainReduction0 = c.value; f.adjustedLatencyMs = c.delayMs; break;
                case 2: f.gainReduction1 = c.value; f.adjustedLatencyMs = c.delayMs; break;
                case 3: f.gainReduction2 = c.value; f.adjustedLatencyMs = c.delayMs; break;
                case 0: f.gainReduction3 = c.value; f.totalLatencyMs = c.delayMs; break;
                case 4:
                case 5: f.gainReduction5 += c.value; f.truePeakLatencyMs = c.delayMs; break;
                case 6:
                case 7: f.gainReduction6 += c.value; f.truePeakSectionLatencyMs = c.delayMs; break;
                case 8: f.gainReduction7 = std::max (f.gainReduction7, c.value); f.blockMs = c.delayMs; break;
                default: break;
            }
        }
        return f;
    }

    [[nodiscard]] bool reported (int index) const
    {
        return std::any_of (meterCalls.begin(), meterCalls.end(), [index] (const MeterCall& c) { return c.index == index; });
    }

    std::vector<MeterCall> meterCalls;
    core::dsp::DspBuffer scope;
    int scopeCalls = 0;
    Tessel2::LegacyDisplayFields display;
    int displayCalls = 0;
    Tessel2::TruePeakReadouts truePeak;
    int truePeakCalls = 0;
};

/** The scope record a block gives: 64 points taken evenly across it, its correlation and
    balance in double precision (channel 1, or 0 for a mono block, is the right side). */
Tessel2::LegacyScopeRecord expectedScope (const core::dsp::DspBuffer& block)
{
    Tessel2::LegacyScopeRecord r;
    const int n = block.getNumSamples();
    const float* l = block.getReadPointer (0);
    const float* rr = block.getReadPointer (block.getNumChannels() > 1 ? 1 : 0);
    double lr = 0.0, ll = 0.0, rsq = 0.0;
    for (int i = 0; i < n; ++i)
    {
        lr += static_cast<double> (l[i]) * rr[i];
        ll += static_cast<double> (l[i]) * l[i];
        rsq += static_cast<double> (rr[i]) * rr[i];
    }
    const double root = std::sqrt (ll * rsq);
    r.correlation = root > 1.0e-12 ? static_cast<float> (std::clamp (lr / root, -1.0, 1.0)) : 0.0f;
    const double sum = std::sqrt (rsq) + std::sqrt (ll);
    r.balance = sum > 1.0e-12 ? static_cast<float> (std::clamp ((std::sqrt (rsq) - std::sqrt (ll)) / sum, -1.0, 1.0)) : 0.0f;
    const int d = std::min (n, Tessel2::LegacyScopeRecord::maxPoints);
    r.pointCount = d;
    for (int i = 0; i < d; ++i)
    {
        const auto at = static_cast<int> ((static_cast<std::int64_t> (i) * (n - 1)) / std::max (1, d - 1));
        r.left[static_cast<std::size_t> (i)] = l[at];
        r.right[static_cast<std::size_t> (i)] = rr[at];
    }
    return r;
}

bool sameSections (const Tessel2::LegacyDisplaySection& a, const Tessel2::LegacyDisplaySection& b)
{
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a0 == b.a0 && a.a1 == b.a1 && a.a2 == b.a2 && a.sampleRate == b.sampleRate;
}

bool sameDisplay (const Tessel2::LegacyDisplayFields& a, const Tessel2::LegacyDisplayFields& b)
{
    if (a.sectionCount != b.sectionCount || a.crossover != b.crossover || a.bandGains != b.bandGains)
        return false;
    for (std::size_t i = 0; i < a.eqSections.size(); ++i)
        if (! sameSections (a.eqSections[i], b.eqSections[i]))
            return false;
    for (std::size_t i = 0; i < a.crossoverSections.size(); ++i)
        if (! sameSections (a.crossoverSections[i], b.crossoverSections[i]))
            return false;
    return true;
}

void setNormalised (Tessel2::Processor& p, const char* id, float value)
{
    auto* parameter = t2test::parameterById (p, id);
    ASSERT_NE (parameter, nullptr) << id;
    parameter->setValueNotifyingHost (value);
}

class EngineReports : public testing::TestWithParam<bool>
{
};

TEST_P (EngineReports, ReachTheSnapshotScopeDisplayAndLevelRecordAsTheEngineMadeThem)
{
    const bool truePeak = GetParam();
    auto p = std::make_unique<Tessel2::Processor>();
    p->getProductState().gui.setDynamicStateValue ("legacy_true_peak", Miro::Json::Value (truePeak ? 1 : 0));
    t2test::selectEngineAndFactors (*p, true, 0, 0);
    // Every stage that reports works on the material: Smooth, the multiband compressor, Wide,
    // Loud at its highest peak level, the EQ off its neutral settings.
    for (const char* on : { "ts1_smooth", "ts1_multiCompOn", "ts1_wideOn", "ts1_loudOn", "ts1_lowOn", "ts1_midOn", "ts1_highOn" })
        setNormalised (*p, on, 1.0f);
    for (const char* amount : { "ts1_smoothAmount", "ts1_multiCompL", "ts1_multiCompM", "ts1_MultiCompH", "ts1_peakLevel" })
        setNormalised (*p, amount, 1.0f);
    setNormalised (*p, "ts1_wide", 0.8f);
    setNormalised (*p, "ts1_lowEq", 0.8f);
    setNormalised (*p, "ts1_highEq", 0.3f);
    setNormalised (*p, "ts1_inputGain", 0.8f);

    constexpr int hostBlock = 400; // one sub-block and one meter period at 48 kHz
    p->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (t2test::waitForAllProductChains (*p));
    ASSERT_EQ (p->getMeterPublishPeriod(), hostBlock);
    // The processor turns the scope and the curve on from the editor's flag alone.
    p->editorMeteringActive = true;

    // The second chain: built by the product's factory for the same request and settings, driven
    // as the processor drives its heard chain, reporting to the test's sink.
    Tessel2::ProductChainFactory factory (*p);
    auto twin = factory.build (Tessel2::legacyEngineKind, 0, p->copyPrepareRequest());
    ASSERT_NE (twin, nullptr);
    BlockRecordingSink sink;
    sink.meterCalls.reserve (64);

#ifdef T2_SANITIZED
    constexpr int blocks = 120;
#else
    constexpr int blocks = 360;
#endif
    std::vector<float> left (hostBlock), right (hostBlock);
    core::dsp::DspBuffer twinBlock, twinMetering;
    twinBlock.setSize (2, hostBlock);
    twinMetering.setSize (2, hostBlock);
    std::uint64_t lastSnapshot = 0;
    int snapshots = 0, fieldFaults = 0, scopes = 0, scopeFaults = 0, displays = 0, displayFaults = 0;
    int scopeFromOutput = 0;
    std::array<int, 8> reducing {};
    bool index7 = false, index8 = false;
    float outputDifference = 0.0f;
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < hostBlock; ++i)
        {
            const double t = (b * hostBlock + i) / 48000.0;
            // Bass, a chord and a decaying click every quarter second, near full scale.
            const double click = std::exp (-std::fmod (t, 0.25) * 60.0) * std::sin (2.0 * M_PI * 2500.0 * t);
            left[static_cast<std::size_t> (i)] = static_cast<float> (0.45 * std::sin (2.0 * M_PI * 55.0 * t) + 0.2 * std::sin (2.0 * M_PI * 440.0 * t) + 0.3 * click);
            right[static_cast<std::size_t> (i)] = static_cast<float> (0.45 * std::sin (2.0 * M_PI * 55.0 * t + 0.3) + 0.2 * std::sin (2.0 * M_PI * 659.3 * t) - 0.25 * click);
        }
        for (int i = 0; i < hostBlock; ++i)
        {
            twinBlock.getWritePointer (0)[i] = twinMetering.getWritePointer (0)[i] = left[static_cast<std::size_t> (i)];
            twinBlock.getWritePointer (1)[i] = twinMetering.getWritePointer (1)[i] = right[static_cast<std::size_t> (i)];
        }
        t2test::runThrough (*p, left.data(), right.data(), hostBlock, hostBlock);

        auto* heard = p->readChainSlot (Tessel2::legacyEngineKind, 0);
        ASSERT_NE (heard, nullptr);
        // The heard chain runs on from its build's warm-up without a reset (after a preparation
        // its slot counts as having run in the sub-block before), and so does the twin.
        twin->settings = heard->settings;
        twin->scopeEnabled = true;
        twin->pushParameters();
        sink.startBlock();
        {
            const juce::ScopedNoDenormals noDenormals; // as the processor runs its sub-blocks
            twin->processLegacy (twinBlock, &sink, twinMetering);
        }

        for (int i = 0; i < hostBlock; ++i)
        {
            outputDifference = std::max (outputDifference, std::abs (left[static_cast<std::size_t> (i)] - twinBlock.getReadPointer (0)[i]));
            outputDifference = std::max (outputDifference, std::abs (right[static_cast<std::size_t> (i)] - twinBlock.getReadPointer (1)[i]));
        }
        index7 = index7 || sink.reported (7);
        index8 = index8 || sink.reported (8);

        if (const auto* snapshot = p->readMeterSnapshot(); snapshot != nullptr && snapshot->sequence != lastSnapshot)
        {
            lastSnapshot = snapshot->sequence;
            ++snapshots;
            const auto expected = sink.expectedFields();
            const auto got = snapshot->chain;
            const auto e = expected.gainReductions(), g = got.gainReductions();
            for (std::size_t k = 0; k < e.size(); ++k)
            {
                fieldFaults += e[k] != g[k];
                reducing[k] += g[k] > 0.0f;
            }
            fieldFaults += expected.adjustedLatencyMs != got.adjustedLatencyMs;
            fieldFaults += expected.totalLatencyMs != got.totalLatencyMs;
            fieldFaults += expected.truePeakLatencyMs != got.truePeakLatencyMs;
            fieldFaults += expected.truePeakSectionLatencyMs != got.truePeakSectionLatencyMs;
            fieldFaults += expected.blockMs != got.blockMs;
            if (fieldFaults == 1 && e != g)
                ADD_FAILURE() << "block " << b << ": the snapshot's reductions differ from the engine's reports";
        }

        if (sink.scopeCalls > 0)
        {
            const auto* record = p->readLegacyScope();
            ASSERT_NE (record, nullptr);
            ++scopes;
            const auto want = expectedScope (sink.scope);
            scopeFaults += record->pointCount != want.pointCount || record->left != want.left || record->right != want.right;
            scopeFaults += std::abs (record->correlation - want.correlation) > 1.0e-6f || std::abs (record->balance - want.balance) > 1.0e-6f;
            scopeFaults += ! record->sourceActive;
            // Wide's block is not the engine's output: the later stages changed it.
            scopeFromOutput += record->left[10] == left[static_cast<std::size_t> ((10 * (hostBlock - 1)) / 63)];
        }
        if (sink.displayCalls > 0)
        {
            const auto* record = p->readLegacyDisplayRecord();
            ASSERT_NE (record, nullptr);
            ++displays;
            displayFaults += ! sameDisplay (*record, sink.display) || ! record->active;
        }
    }

    EXPECT_EQ (outputDifference, 0.0f) << "the heard chain and its twin run the same engine on the same blocks";
    ASSERT_GT (snapshots, blocks / 2);
    EXPECT_EQ (fieldFaults, 0);
    // The comparison saw the reporting stages at work: the multiband bands and Smooth, Loud's
    // limiter and the true-peak limiter (Loud's limiter leaves the clipper in its place, and the
    // base limiter, nothing to take off at this factor: they report 0).
    for (const std::size_t k : { 0u, 1u, 2u, 3u, 5u })
        EXPECT_GT (reducing[k], 0) << "gain reduction " << k;
    if (truePeak)
        EXPECT_GT (reducing[7], 0);
    EXPECT_EQ (index8, truePeak);
    EXPECT_EQ (index7, ! truePeak);

    EXPECT_EQ (scopes, blocks) << "Wide reports every block";
    EXPECT_EQ (scopeFaults, 0);
    EXPECT_LT (scopeFromOutput, blocks / 10);
    EXPECT_GT (displays, 0);
    EXPECT_EQ (displayFaults, 0);
    EXPECT_GT (p->readLegacyDisplayRecord() != nullptr ? p->readLegacyDisplayRecord()->sectionCount : 0u, 5u) << "the chain's curve, not a neutral one";

    // The level record of the last block: the true-peak stage's readouts while it runs, the
    // floor otherwise, and the engine's two loudness readouts (the twin's, as both ran alike).
    const auto* record = p->getLegacyTruePeakRecords().read();
    ASSERT_NE (record, nullptr);
    ASSERT_TRUE (record->valid);
    const auto loudness = twin->getLegacyOutputLoudness();
    EXPECT_EQ (record->outputSourceLufs, loudness.integratedLufs);
    EXPECT_EQ (record->outputTargetLufs, loudness.shortTermLufs);
    EXPECT_GT (loudness.integratedLufs, -40.0f);
    EXPECT_LT (loudness.integratedLufs, 0.0f);
    EXPECT_EQ (record->strictTruePeakEnabled, truePeak);
    if (truePeak)
    {
        ASSERT_GT (sink.truePeakCalls, 0);
        ASSERT_TRUE (sink.truePeak.active);
        EXPECT_EQ (record->inputSamplePeakDb, sink.truePeak.inputPeakDb);
        EXPECT_EQ (record->inputTruePeakDb, sink.truePeak.inputTruePeakDb);
        EXPECT_EQ (record->finalOutputSamplePeakDb, sink.truePeak.outputPeakDb);
        EXPECT_EQ (record->finalOutputTruePeakDb, sink.truePeak.outputTruePeakDb);
        EXPECT_EQ (record->gainReductionDb, sink.truePeak.limiterReadouts[0]);
        EXPECT_GT (record->finalOutputTruePeakDb, -20.0f);
        EXPECT_LE (record->finalOutputTruePeakDb, 0.0f);
    }
    else
    {
        EXPECT_FALSE (sink.truePeak.active);
        EXPECT_EQ (record->inputSamplePeakDb, -100.0f);
        EXPECT_EQ (record->inputTruePeakDb, -100.0f);
        EXPECT_EQ (record->finalOutputSamplePeakDb, -100.0f);
        EXPECT_EQ (record->finalOutputTruePeakDb, -100.0f);
    }
    p->releaseResources();
}

INSTANTIATE_TEST_SUITE_P (LegacyEngineInProcessor, EngineReports, testing::Bool(),
                          [] (const testing::TestParamInfo<bool>& info) { return info.param ? "TruePeakOn" : "TruePeakOff"; });
} // namespace

} // namespace legacy_engine_in_processor_test
