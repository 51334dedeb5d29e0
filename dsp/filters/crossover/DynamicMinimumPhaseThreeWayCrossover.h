#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"
#include "dsp/filters/crossover/DynamicSection.h"
#include "dsp/filters/crossover/FixedPoleLattice.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace core::dsp
{
/** The factorised form of three band gains: the gains (the mid gain possibly moved to the
    nearest realisable value), the gain the whole response is scaled by, and the signed edge
    values of the four shaping sections' zeros (p over the low/mid poles, q over the mid/high). */
struct BandShape
{
    float lowGain = 1.0f;
    float midGain = 1.0f;
    float highGain = 1.0f;
    float outputGain = 1.0f;
    double p1 = 0.0, p2 = 0.0, q1 = 0.0, q2 = 0.0;
    bool flat = true;
    bool adjusted = false;
};

/** The design of one band edge at the prewarped value K = tan(pi f / fs): its fourth power, the
    Butterworth denominator 1 + a1 z^-1 + a2 z^-2, A(1), w = sqrt(A(-1) / A(1)) and the bilinear
    normaliser 1 + sqrt2 K + K^2. */
struct CrossoverEdge
{
    double k = 0.0, k4 = 0.0, a1 = 0.0, a2 = 0.0, conversion = 1.0, dcValue = 1.0, normaliser = 1.0;
};

/** Applies low, mid and high gains, which may change from sample to sample, to a signal without
    splitting it into bands: one eighth-order filter whose magnitude is that of a three-way
    crossover with fourth-order Linkwitz-Riley slopes whose bands are weighted a, b, c and summed,
        |H| = a |LP1| + |HP1| (b |LP2| + c |HP2|),  |LPi| = Ki^4 / (w^4 + Ki^4), |HPi| = w^4 / (w^4 + Ki^4),
    with w = tan(pi f / fs). The quartic numerator c x^2 + (a K1^4 + b K2^4) x + a K1^4 K2^4 in
    x = w^4 is factored into two Butterworth zero pairs over each edge's Butterworth poles, so the
    filter is a times four second-order shaping sections; it is minimum phase by default (phase
    kind 0), and phase kinds 1 to 6 mirror some zero pairs outside the unit circle with the same
    magnitude. Where the fixed-pole lattice realises the eight poles faithfully it runs instead of
    the sections, with eight output taps per gain set.

    Registered as "DynamicMinimumPhaseThreeWayCrossover". All design operations (including
    updateCoefficients) allocate nothing, so the owner may call them on the audio thread when its
    settings change; processSample and process run on the audio thread; specChanged, which sizes
    the work buffers, on prepare paths. One thread at a time. */
template <typename SampleType, std::size_t NumChannels>
class DynamicMinimumPhaseThreeWayCrossover : public core::SpecListener
{
    static_assert (std::is_same_v<SampleType, float>, "the crossover is single precision");
    static_assert (NumChannels >= 1, "the crossover has at least one channel");

public:
    static constexpr std::size_t numChannels = NumChannels;
    static constexpr int workChannels = 6;

    DynamicMinimumPhaseThreeWayCrossover (std::shared_ptr<core::SpecWrapper> spec, float lowMidHz, float midHighHz);
    ~DynamicMinimumPhaseThreeWayCrossover() override;

    /** Re-sizes the work buffers, then updateCoefficients and reset. */
    void specChanged() override;

    /** Clamps the settings, designs both edges, makes every channel's shaping sections unity
        sections and derives the fixed-pole lattice. Keeps the states; forgets cached shapes. */
    void updateCoefficients() noexcept;

    /** Zeroes every section and lattice state, forgets each channel's taps and zeroes the work
        buffers. */
    void reset() noexcept;

    /** Factors three band gains (each non-finite one counts as 1; each is held within
        [getMinimumGain(), getMaximumGain()]). */
    [[nodiscard]] BandShape computeBandShape (float lowGain, float midGain, float highGain) const noexcept;

    /** The four shaping sections of a shape: p1 and p2 over the low/mid poles, q1 and q2 over the
        mid/high poles, each with unit gain at DC. */
    [[nodiscard]] std::array<DynamicSectionDescriptor, 4> designButterworthPairs (const BandShape& shape) const noexcept;

    /** The lattice's taps and direct gain realising a times the four shaping sections. False,
        with `out` untouched, when the lattice is not valid or the shape needs gains beyond 1e8. */
    [[nodiscard]] bool updateBandSections (const BandShape& shape, FixedPoleTaps& out) const noexcept;

    /** One sample of one channel with its three band gains (with shared gains every channel should
        be given the same ones). The band shape is recomputed only when a gain differs bitwise from
        the cached one. A non-finite input or result clears the channel and gives 0. */
    [[nodiscard]] SampleType processSample (std::size_t channel, SampleType x, float lowGain, float midGain, float highGain) noexcept;

    /** In place over the block's first NumChannels channels, with per-sample gains: three rows
        (low, mid, high) shared by every channel when the gains are shared, else three rows per
        channel, channel c reading rows 3c .. 3c + 2. */
    void process (const DspBuffer& block, const DspBuffer& gains) noexcept;

    // Settings; they take effect at the next updateCoefficients.
    void setEdges (float lowMidHz, float midHighHz) noexcept;
    void setSectionForm (std::int32_t form) noexcept;  ///< 0, 1 (default) or 2 (coupled form)
    void setShape (float shape) noexcept;              ///< used with section form 1, within [0, sqrt2]
    void setPhaseKind (std::int32_t kind) noexcept;    ///< 0 (minimum phase) .. 6
    void setSharedGains (bool shared) noexcept;
    /** Lets the lattice run where it is valid (default); otherwise the sections always run. Takes
        effect at once: the next sample of each channel rebuilds its taps or sections. */
    void setFixedPoleAllowed (bool allowed) noexcept;

    [[nodiscard]] float getRequestedLowMidHz() const noexcept { return requestedLowMidHz; }
    [[nodiscard]] float getRequestedMidHighHz() const noexcept { return requestedMidHighHz; }
    [[nodiscard]] float getLowMidHz() const noexcept { return lowMidHz; }
    [[nodiscard]] float getMidHighHz() const noexcept { return midHighHz; }
    [[nodiscard]] std::int32_t getSectionForm() const noexcept { return sectionForm; }
    [[nodiscard]] float getShape() const noexcept { return effectiveShape; }
    [[nodiscard]] std::int32_t getPhaseKind() const noexcept { return phaseKind; }
    [[nodiscard]] bool hasSharedGains() const noexcept { return sharedGains; }
    [[nodiscard]] bool isFixedPoleAllowed() const noexcept { return fixedPoleAllowed; }
    [[nodiscard]] bool isFixedPoleValid() const noexcept { return lattice.isValid(); }
    [[nodiscard]] float getMinimumGain() const noexcept { return minimumGain; }
    [[nodiscard]] float getMaximumGain() const noexcept { return maximumGain; }
    [[nodiscard]] const CrossoverEdge& getEdge (std::size_t index) const noexcept { return edges[index < 2 ? index : 1]; }
    [[nodiscard]] double getEdgeRatio() const noexcept { return edgeRatio; }
    [[nodiscard]] const FixedPoleLattice& getLattice() const noexcept { return lattice; }
    [[nodiscard]] const DynamicSection& getSection (std::size_t channel, std::size_t index) const noexcept
    {
        return channels[channel].sections[index];
    }

    /** Scratch rows (6 x max(1, maximum block size) each) for the owner's per-sample gain signals. */
    std::array<DspBuffer, 2> workBuffers;

private:
    struct ShapeCache
    {
        std::array<std::uint32_t, 3> gainBits {};
        bool valid = false;
        std::uint64_t generation = 0;
        BandShape shape {};
    };

    struct Channel
    {
        std::array<DynamicSection, 4> sections {};
        FixedPoleLattice::State latticeState {};
        FixedPoleTaps taps {};
        bool tapsValid = false;
        /** The cache generation the sections or taps were built for (0: none). */
        std::uint64_t appliedGeneration = 0;
    };

    void sizeWorkBuffers();
    void clearChannel (Channel& channel) noexcept;
    [[nodiscard]] DynamicSectionDescriptor shapingDescriptor (double value, const CrossoverEdge& edge) const noexcept;
    void apply (Channel& channel, const BandShape& shape) noexcept;

    float requestedLowMidHz;
    float requestedMidHighHz;
    float lowMidHz = 225.0f;
    float midHighHz = 2500.0f;
    std::int32_t sectionForm = 1;
    float requestedShape = 0.1f;
    float effectiveShape = 0.1f;
    float minimumGain = 1.0e-5f;
    float maximumGain = 64.0f;
    bool sharedGains = false;
    std::int32_t phaseKind = 0;
    std::array<CrossoverEdge, 2> edges {};
    double edgeRatio = 1.0;

    std::array<Channel, NumChannels> channels {};
    std::array<ShapeCache, NumChannels> caches {};
    std::uint64_t nextGeneration = 1;

    bool fixedPoleAllowed = true;
    FixedPoleLattice lattice;
};

extern template class DynamicMinimumPhaseThreeWayCrossover<float, 2>;
} // namespace core::dsp
