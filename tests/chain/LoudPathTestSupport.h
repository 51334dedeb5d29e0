#pragma once

#include "chain/NormalProcessor.h"
#include "runtime/threads/MessageThreadDeleteQueue.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace t2test::loud
{
inline int blockLengthFor (int choice) { return choice == 0 ? 16 : 64; }

/** Destroys a chain and releases the engines the message-thread delete queue holds for it. */
struct ChainDeleter
{
    void operator() (Tessel2::NormalProcessor* chain) const
    {
        delete chain;
        for (int pass = 0; pass < 2; ++pass)
            core::threads::MessageThreadDeleteQueue::getInstance()->timerCallback();
    }
};
using ChainPtr = std::unique_ptr<Tessel2::NormalProcessor, ChainDeleter>;

/** A chain for one oversampling choice and rate with its section and loud path built; the loader
    thread is not started (the first engine is built at once). */
inline ChainPtr makeChain (int choice, double rate, int channels = 2, const Tessel2::LoudParameters& params = {},
                           bool truePeak = false)
{
    ChainPtr chain (new Tessel2::NormalProcessor (choice));
    chain->loudParams = params;
    chain->truePeak = truePeak;
    chain->buildOversampledSection (rate, blockLengthFor (choice), channels, false);
    chain->bodyAmountSmoother->setCurrentAndTargetValue (0.0f);
    chain->bodyConstantSmoother->setCurrentAndTargetValue (0.70830244f);
    chain->buildLoudPath();
    return chain;
}

/** The loud path of one fixed block as the block process runs it: the block's settings and
    Presence targets, the loud set-up, the oversampled section, the base-rate loud stage (true
    peak off) and the final stage with its switch. */
inline void runLoudPathBlock (Tessel2::NormalProcessor& chain, const core::dsp::DspBuffer& block, const Tessel2::LoudParameters& params,
                              bool truePeak, float bodyAmount = 0.0f)
{
    chain.loudParams = params;
    chain.truePeak = truePeak;
    const auto presence = Tessel2::NormalProcessor::computePresenceSettings (params.releaseHold);
    chain.presenceLevelOversampled->setTargetValue (presence.depth);
    chain.presenceLevelBase->setTargetValue (presence.depth);
    chain.applyPresenceSettings (Tessel2::LoudLimiterSettings::fromPresence (presence, bodyAmount));
    chain.prepareLoudStage (truePeak);
    Tessel2::OversampledStageContext context;
    context.chain = &chain;
    context.truePeak = truePeak;
    chain.processOversampledSection (block, chain.chainFactorIndex, context);
    if (! truePeak)
        chain.processLoudStage (block, *chain.loudLimiterBase, *chain.limitGainBase, *chain.presenceLevelBase, false);
    chain.processFinalStageSwitch (block, truePeak);
}

/** Planar stereo signal with a block view onto it. */
struct Stereo
{
    std::vector<std::vector<float>> ch;

    Stereo (std::size_t length, int channels = 2) : ch (static_cast<std::size_t> (channels), std::vector<float> (length, 0.0f)) {}

    [[nodiscard]] std::size_t size() const { return ch[0].size(); }

    /** A view of `n` samples from `start` (pointers into the signal: processing is in place). */
    core::dsp::DspBuffer view (std::size_t start, int n)
    {
        for (std::size_t c = 0; c < ch.size(); ++c)
            table[c] = ch[c].data() + start;
        return core::dsp::DspBuffer (table, static_cast<int> (ch.size()), n);
    }

    float* table[2] {};
};

/** Runs `/usr/bin/python3 -c script` with the file holding `input` as its argument; returns
    what it prints, empty when Python (with numpy) cannot run. */
inline std::string runPython (const std::string& script, const std::string& input)
{
    const auto file = juce::File::createTempFile (".txt");
    file.replaceWithText (juce::String (input), false, false, nullptr);
    juce::ChildProcess python;
    const juce::StringArray command { "/usr/bin/python3", "-c", juce::String (script), file.getFullPathName() };
    std::string output;
    if (python.start (command))
    {
        output = python.readAllProcessOutput().toStdString();
        python.waitForProcessToFinish (120000);
        if (python.getExitCode() != 0)
            output.clear();
    }
    file.deleteFile();
    return output;
}

inline std::vector<double> parseNumbers (const std::string& text)
{
    std::vector<double> values;
    const auto tokens = juce::StringArray::fromTokens (juce::String (text), " \n\t", "");
    for (const auto& t : tokens)
        if (t.isNotEmpty())
            values.push_back (t.getDoubleValue());
    return values;
}
} // namespace t2test::loud
