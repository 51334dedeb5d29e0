#pragma once

#include "dsp/dynamics/DspRingBuffer.h"
#include "dsp/resampling/reverb/DattorroVerb5.h"
#include "dsp/resampling/reverb/ParameterRamp.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace core::dsp::reverb
{
/** One line of the plate's delay network: power-of-two storage addressed through a mask and the
    network's shared write index, and up to four read offsets. Reading tap j gives
    samples[(writeIndex + readOffsets[j]) & mask]; an offset of mask - L + 1 reads the sample
    written L samples before the current write position. */
struct DattorroVerb5::DelayBuffer
{
    DspRingBuffer samples;
    std::uint32_t mask = 0;
    std::array<std::uint32_t, 4> readOffsets {};

    [[nodiscard]] float read (std::uint32_t writeIndex, int tap = 0) const noexcept
    {
        return samples.getReadPointer (0)[(writeIndex + readOffsets[static_cast<std::size_t> (tap)]) & mask];
    }
    void write (std::uint32_t writeIndex, float x) noexcept { samples.getWritePointer (0)[writeIndex & mask] = x; }

    /** The delay tap j stands for, in samples. */
    [[nodiscard]] std::uint32_t tapLength (int tap = 0) const noexcept
    {
        return mask + 1 - readOffsets[static_cast<std::size_t> (tap)];
    }
};

/** The delay network of the plate reverb: Dattorro's figure-of-eight plate (J. Dattorro, "Effect
    Design, Part 1", JAES 45(9), 1997) with all lengths given for a 29761 Hz plate, scaled to the
    internal rate and by a size parameter. It departs from the published network in four ways:
    each channel has its own input diffuser; the damping is a high shelf with adjustable gain; a
    crossover splits the cross-fed signal so that lows can decay at another rate (the bass
    multiplier); and the modulation is a triangle LFO with random direction changes driving a
    first-order allpass interpolator. Every parameter except the size ramps linearly over 100 ms.

    Used only under the engine's plate mutex: `process` on the audio thread (no allocation; all
    lines are sized once for the largest size, so size changes never reallocate), `setup` and the
    parameter calls wherever parameters or the internal rate change. */
class DattorroVerb5::Tank
{
public:
    /** The sixteen lines, in storage order. */
    enum Line
    {
        leftInputAllpass1,
        leftInputAllpass2,
        leftInputAllpass3,
        leftInputAllpass4,
        rightInputAllpass1,
        rightInputAllpass2,
        rightInputAllpass3,
        rightInputAllpass4,
        leftModulatedAllpass,
        rightModulatedAllpass,
        leftDelay1,
        rightDelay1,
        leftAllpass2,
        rightAllpass2,
        leftDelay2,
        rightDelay2,
    };
    static constexpr int numLines = 16;

    /** The rate the network's lengths are given for. */
    static constexpr double referenceRate = 29761.0;
    static constexpr std::uint32_t maximumLength = 262143;

    /** Base lengths at the reference rate, by line, and the extra output taps of each line. */
    static constexpr std::array<std::uint32_t, numLines> baseLengths { 142, 107, 379, 277, 142, 107, 379, 277,
                                                                        672, 908, 4453, 4217, 1800, 2656, 3720, 3163 };
    static constexpr std::array<std::array<std::uint32_t, 3>, numLines> baseTaps { {
        {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
        { 353, 3627, 1990 },
        { 266, 2974, 2111 },
        { 187, 1228, 0 },
        { 335, 1913, 0 },
        { 1066, 2673, 0 },
        { 121, 1996, 0 },
    } };

    /** Made on the internal-rate spec (a 1-block stereo 29761 Hz spec when null) and set up for
        its rate. */
    explicit Tank (std::shared_ptr<SpecWrapper> spec);
    ~Tank();

    Tank (const Tank&) = delete;
    Tank& operator= (const Tank&) = delete;

    /** Sizes every line for the rate (a rate of 0 or less counts as 29761 Hz), silences the
        network and restores the default parameters. */
    void setup (double rate);

    /** Clears the audio memory and the modulation. */
    void reset() noexcept;

    /** Recomputes every read offset from the rate and the size. */
    void updateDelayLengths() noexcept;

    /** Stores an already limited value and ramps to it over 100 ms; the size is applied at once
        when it changed by more than 1e-6. */
    void setParameter (PlateParameter which, float value) noexcept;

    /** Stores an already limited value and jumps to it. */
    void snapParameter (PlateParameter which, float value) noexcept;

    /** Starts a 100 ms ramp of one parameter (not the size) to a value. */
    void rampTo (PlateParameter which, float value) noexcept;

    /** One block at the internal rate. Early outputs get each channel's diffused input; with one
        early and one output channel (null second pointers) the two sides are averaged. */
    void process (const float* inL, const float* inR, float* earlyL, float* earlyR, float* outL, float* outR,
                  int count) noexcept;

    /** The limits of a plate parameter at a rate; a value that is not finite keeps `previous`. */
    [[nodiscard]] static float limitParameter (PlateParameter which, float value, float previous, double rate) noexcept;

    [[nodiscard]] float getParameter (PlateParameter which) const noexcept { return parameters[index (which)]; }
    [[nodiscard]] const ParameterRamp& getRamp (PlateParameter which) const noexcept;
    [[nodiscard]] double getRate() const noexcept { return rate; }
    [[nodiscard]] const DelayBuffer& getLine (int line) const noexcept { return lines[static_cast<std::size_t> (line)]; }
    [[nodiscard]] std::uint32_t getModulatedAllpassLength (int side) const noexcept { return modAllpassLength[static_cast<std::size_t> (side)]; }
    [[nodiscard]] const std::shared_ptr<SpecWrapper>& getSpec() const noexcept { return spec; }

private:
    struct Interpolator
    {
        float x1 = 0.0f, y1 = 0.0f;
    };

    static constexpr std::size_t index (PlateParameter which) noexcept { return static_cast<std::size_t> (which); }
    /** Ramps and ramp buffers skip the size. */
    static constexpr std::size_t rampIndex (PlateParameter which) noexcept
    {
        return index (which) < index (PlateParameter::size) ? index (which) : index (which) - 1;
    }
    static constexpr int numRamps = numPlateParameters - 1;

    static void growLine (DelayBuffer& line, std::uint32_t length);
    void prepareBlock (int count) noexcept;
    void advanceModulation (int side, float modRate, float modDepth, float modRandomness) noexcept;

    std::shared_ptr<SpecWrapper> spec;
    std::array<DelayBuffer, numLines> lines;
    std::array<Interpolator, 2> interpolatorState {};
    std::array<float, 2> dampingState {};
    std::array<float, 2> crossoverState {};
    PlateValues parameters = defaultPlateValues;
    std::array<ParameterRamp, numRamps> ramps {};
    std::array<std::vector<float>, numRamps> rampBuffers;
    std::array<std::uint32_t, 2> modAllpassLength {};
    std::array<float, 2> lfoPhase { -0.5f, 0.5f };
    std::array<float, 2> lfoDirection { 1.0f, -1.0f };
    std::array<float, 2> modSmoothed { 1.0f, 1.0f };
    std::array<std::uint32_t, 2> segmentCounter {};
    std::array<float, 2> dcInput {};
    std::array<float, 2> dcOutput {};
    float dcCoefficient = 0.0f;
    double rate = referenceRate;
    std::uint32_t randomState = 0x6D2B79F5u;
    int blockCount = 0;
    int blockIndex = 0;
    bool rampsFilled = false;
    std::uint32_t writeIndex = 0;
    /** The 25 ms one-pole of the modulation depth, derived from the rate. */
    float modSmoothingCoefficient = 0.0f;
};
} // namespace core::dsp::reverb
