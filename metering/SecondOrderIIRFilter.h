#pragma once

#include "dsp/filters/DoubleDspBuffer.h"

namespace core::dsp::lufs
{
/** One biquad section of the K-weighting curve of ITU-R BS.1770 (the high shelf or the
    high-pass), in double precision, with a state column per channel (direct form II).

    Its coefficients are stored as published for 48 kHz; for any other rate they are re-derived
    from the analogue prototype (Q, high/band/low gains and the pre-warped corner) through the
    bilinear transform. The meters that own a pair of these run the recursion through
    `accumulateCascadeEnergy` and clear or flush the state themselves.

    Prepared by its owner off the audio thread; processed on the audio thread. */
class SecondOrderIIRFilter
{
public:
    struct Coefficients
    {
        double b0, b1, b2, a1, a2;
    };

    /** The published 48 kHz coefficients together with the prototype they come from. */
    struct Design
    {
        Coefficients stored;
        double q;     // quality factor of the analogue prototype
        double vh;    // high-frequency gain
        double vb;    // band gain
        double vl;    // low-frequency gain
        double omega; // pre-warped corner: tan (omega) is the bilinear K at 48000 Hz
    };

    explicit SecondOrderIIRFilter (const Design& design) noexcept;
    virtual ~SecondOrderIIRFilter() = default;

    SecondOrderIIRFilter (const SecondOrderIIRFilter&) = delete;
    SecondOrderIIRFilter& operator= (const SecondOrderIIRFilter&) = delete;

    /** Sizes the state to two rows (w[n−1], w[n−2]) of numChannels columns, zeroes it and sets
        the active coefficients for the rate. Allocates; throws std::bad_alloc for a negative
        count, leaving the filter as it was. */
    virtual void prepare (int numChannels, double sampleRate);

    /** Nothing to release: the state stays allocated for the next prepare. */
    virtual void release();

    /** The coefficients for a rate: the stored ones at exactly 48000 Hz, otherwise re-derived
        with K = tan (omega · 48000 / rate). */
    [[nodiscard]] static Coefficients coefficientsFor (const Design& design, double sampleRate) noexcept;

    /** Zeroes every state value. */
    void clearState() noexcept;

    /** Sets every state value below 1e-30 in magnitude to 0, so the recursion never decays into
        denormals, and every value that is not finite to 0, so one bad input sample cannot
        silence the meter until its next reset. */
    void flushState() noexcept;

    /** Runs `numSamples` samples of two channels through `shelf` and then `highPass` as two
        lanes, using the state columns `column` and `column + 1` of both, and adds each lane's
        squared output to `energy0` / `energy1`. A null input feeds zeros. The energies are
        accumulated sample by sample from their incoming values, so splitting a run into pieces
        gives bit-identical sums. */
    static void accumulateCascadeEnergy (SecondOrderIIRFilter& shelf, SecondOrderIIRFilter& highPass, int column,
                                         const float* input0, const float* input1, int numSamples,
                                         double& energy0, double& energy1) noexcept;

    [[nodiscard]] const Coefficients& getStoredCoefficients() const noexcept { return stored; }
    [[nodiscard]] const Coefficients& getActiveCoefficients() const noexcept { return active; }
    [[nodiscard]] int getNumChannels() const noexcept { return numChannels; }
    [[nodiscard]] const DoubleDspBuffer& getState() const noexcept { return state; }

private:
    Coefficients stored;
    Coefficients active;
    double q, vh, vb, vl, omega;
    int numChannels = 0;
    DoubleDspBuffer state;
};

/** K-weighting stage 1: the high shelf (about +4 dB above 1.68 kHz). */
inline constexpr SecondOrderIIRFilter::Design kWeightingShelf {
    { 1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585 },
    0.7071752369554194, 1.5848647011308554, 1.2587209302325613, 1.000000000000008, 0.11008497038849221
};

/** K-weighting stage 2: the high-pass (about 38 Hz). */
inline constexpr SecondOrderIIRFilter::Design kWeightingHighPass {
    { 1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621 },
    0.5003270373250421, 1.0049948987146884, 0.0, 0.0, 0.0024959607321996717
};
} // namespace core::dsp::lufs
