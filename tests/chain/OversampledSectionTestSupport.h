/*
 * Feeds test signals through a chain's oversampled section one fixed-size block at a time, and
 * supplies small helpers for building impulses and finding peaks. SectionRunner owns the buffer
 * that the section processes in place; its hooks run before the block is filled and after it is
 * processed.
 */
#pragma once

#include "chain/NormalProcessor.h"
#include "runtime/threads/MessageThreadDeleteQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace t2test::section
{
inline int blockLengthFor (int choice) { return choice == 0 ? 16 : 64; }

inline void flushDeleteQueue()
{
    for (int pass = 0; pass < 2; ++pass)
        core::threads::MessageThreadDeleteQueue::getInstance()->timerCallback();
}

/** Drives one chain's oversampled section block by block over whole signals. */
struct SectionRunner
{
    Tessel2::NormalProcessor& chain;
    int channels = 2;
    int blockLength = 64;
    int factorIndex = -1; // the chain's own unless set
    Tessel2::OversampledStageContext context {};
    std::function<void (int blockIndex)> beforeBlock;
    std::function<void (const core::dsp::DspBuffer& block, int blockIndex)> afterBlock;

    SectionRunner (Tessel2::NormalProcessor& c, int numChannels, bool truePeak)
        : chain (c), channels (numChannels), blockLength (blockLengthFor (c.chainFactorIndex))
    {
        context.chain = &chain;
        context.truePeak = truePeak;
        // The flag is set on the chain as well as in the context, so both agree before the first
        // block.
        chain.truePeak = truePeak;
        buffer.setSize (channels, blockLength);
    }

    /** Runs `input` (the same on every channel) through the section; returns channel `channel`. */
    std::vector<float> run (const std::vector<float>& input, int channel = 0)
    {
        std::vector<float> output (input.size(), 0.0f);
        // Only whole blocks are processed: 100 samples with a block length of 64 make one block,
        // and the last 36 outputs stay 0.
        const int blocks = static_cast<int> (input.size()) / blockLength;
        for (int b = 0; b < blocks; ++b)
        {
            if (beforeBlock)
                beforeBlock (b);
            for (int c = 0; c < channels; ++c)
                std::copy_n (input.data() + b * blockLength, blockLength, buffer.getWritePointer (c));
            chain.processOversampledSection (buffer, factorIndex < 0 ? chain.chainFactorIndex : factorIndex, context);
            if (afterBlock)
                afterBlock (buffer, b);
            // Copying comes after the hook, so what the hook does to the buffer reaches the
            // output.
            std::copy_n (buffer.getReadPointer (std::min (channel, channels - 1)), blockLength, output.data() + b * blockLength);
        }
        return output;
    }

    core::dsp::DspBuffer buffer;
};

inline std::vector<float> impulse (std::size_t length, std::size_t at, float amplitude = 0.1f)
{
    std::vector<float> x (length, 0.0f);
    x[at] = amplitude;
    return x;
}

inline std::ptrdiff_t peakIndex (const std::vector<float>& x)
{
    // Of several equally large peaks the first one is returned; an empty vector gives 0.
    return std::distance (x.begin(), std::max_element (x.begin(), x.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }));
}
} // namespace t2test::section
