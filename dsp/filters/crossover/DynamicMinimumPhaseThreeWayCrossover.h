#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"
#include "dsp/filters/crossover/DynamicSection.h"
#include "dsp/filters/crossover/FixedPoleLattice.h"
#include "dsp/filters/crossover/ThreeBandViews.h"

#include <array>
#include <complex>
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

/** One second-order analysis section of the band split in state-space (coupled, after Gold and
    Rader) form: with d = x - s1,
        s1 <- s1 + a2 d - a1 s2,  s2 <- a3 s2 - a1 d,  y = p0 x + p1 s1 + p2 s2 (old states),
    a rotation by the pole pair a3 +- j a1 (a2 = 1 - a3) whose states follow the input at DC, so
    low poles close to z = 1 keep their precision in single precision. */
struct AnalysisSection
{
    float a1 = 0.0f, a2 = 1.0f, a3 = 0.0f;
    float p0 = 1.0f, p1 = 0.0f, p2 = 0.0f;
    float s1 = 0.0f, s2 = 0.0f;

    [[nodiscard]] float process (const float x) noexcept
    {
        const float d = x - s1;
        const float y = p0 * x + p1 * s1 + p2 * s2;
        const float n1 = s1 + a2 * d - a1 * s2;
        const float n2 = a3 * s2 - a1 * d;
        s1 = n1;
        s2 = n2;
        return y;
    }

    void clear() noexcept { s1 = s2 = 0.0f; }
};

/** Sets every sample of the three views to 1.0. Any thread that owns the views. */
void setThreeBandGainsToUnity (const ThreeBandViews& gains) noexcept;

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

    For band compressors the crossover also splits a block into low, mid and high detector
    signals (splitBands: fourth-order Linkwitz-Riley low-pass, band-pass and high-pass at the two
    edges), and applies per-sample band gains to a whole fixed block (applyBandGains). Where the
    gains glide smoothly and the lattice runs, that block designs its taps only at knots four
    samples apart and interpolates them with a monotone cubic (PCHIP) per tap; every other block
    runs processSample per sample.

    Registered as "DynamicMinimumPhaseThreeWayCrossover". All design operations (including
    updateCoefficients) allocate nothing, so the owner may call them on the audio thread when its
    settings change; processSample, process, splitBands and applyBandGains run on the audio
    thread; specChanged, which sizes the work buffers, on prepare paths. One thread at a time. */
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
        sections, derives the fixed-pole lattice and designs the eight analysis sections of the
        band split. Keeps the states; forgets cached shapes, taps and splines. */
    void updateCoefficients() noexcept;

    /** Zeroes every section, analysis and lattice state, forgets each channel's taps, the cached
        shapes and splines, and zeroes the work buffers. */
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

    /** The steady-state response at `frequencyHz` of what processSample runs for these three band
        gains, in double precision, evaluated at the design rate (at least 24 kHz). Owner's
        thread; no allocation. */
    [[nodiscard]] std::complex<double> frequencyResponse (double frequencyHz, float lowGain, float midGain, float highGain) const noexcept;

    /** The response of one shaping section as this crossover's section form realises it, at
        omega radians per sample; a descriptor no form takes is evaluated in direct form. Pure. */
    [[nodiscard]] std::complex<double> sectionResponse (const DynamicSectionDescriptor& descriptor, double omega) const noexcept;

    /** One sample of one channel with its three band gains (with shared gains every channel should
        be given the same ones). The band shape is recomputed only when a gain differs bitwise from
        the cached one. A non-finite input or result clears the channel and gives 0. */
    [[nodiscard]] SampleType processSample (std::size_t channel, SampleType x, float lowGain, float midGain, float highGain) noexcept;

    /** In place over the block's first NumChannels channels, with per-sample gains: three rows
        (low, mid, high) shared by every channel when the gains are shared, else three rows per
        channel, channel c reading rows 3c .. 3c + 2. */
    void process (const DspBuffer& block, const DspBuffer& gains) noexcept;

    /** Splits the first min(channels, 2) channels of `block` into the three band signals, written
        over the band buffer (workBuffers[0]: low in rows 0-1, mid in 2-3, high in 4-5), at most
        the prepared block length. A non-finite input or result restarts that channel's sections
        and gives 0 in every band at that sample. */
    [[nodiscard]] ThreeBandViews splitBands (const DspBuffer& block) noexcept;

    /** Views over the gain buffer (workBuffers[1], rows as in splitBands) with
        min(max(numChannels, 1), 2) channels and at most the prepared block length. */
    [[nodiscard]] ThreeBandViews gainViews (int numChannels, int numSamples) const noexcept;

    /** Applies per-sample low, mid and high gains (channel c reads row c of each view, or its
        last row when the view has fewer; with shared gains every channel reads row 0) to
        min(in samples, prepared block length) samples of min(in channels, 2) channels, from `in`
        into `out` (which may be `in`). N is the chain's fixed block length: a block of exactly N
        samples whose gains glide smoothly takes the interpolating lattice path, any other the
        per-sample path; both keep the same lattice states, so blocks may alternate freely. */
    template <int N>
    void applyBandGains (const DspBuffer& in, const DspBuffer& out, const DspBuffer& lowGains, const DspBuffer& midGains,
                         const DspBuffer& highGains) noexcept;

    /** The per-sample path of applyBandGains: processSample for every sample and channel. */
    void applyBandGainsPerSample (const DspBuffer& in, const DspBuffer& out, const DspBuffer& lowGains, const DspBuffer& midGains,
                                  const DspBuffer& highGains) noexcept;

    /** Whether n samples of three gain signals glide slowly enough for the interpolating path:
        finite and within the gain limits, steps of at most 5 % between samples, no sudden
        change of slope, and a shape quadratic that stays well away from a double root. */
    [[nodiscard]] bool isGainTrajectorySmooth (const float* lowGains, const float* midGains, const float* highGains, int n) const noexcept;

    static constexpr int maxKnotBlock = 64;
    static constexpr int maxKnots = maxKnotBlock / 4 + 1;
    static constexpr int tapCount = FixedPoleLattice::order + 1; ///< eight state taps, then the direct gain

    /** Knots every four samples of an N-sample block and one at its last sample; every sample's
        interval and its position t in [0, 1] there. */
    struct KnotSchedule
    {
        int blockLength = 0; ///< the N it was built for (0: none)
        int knotCount = 0;
        std::array<int, maxKnots> knots {};
        std::array<double, maxKnots - 1> spacing {};
        std::array<double, maxKnots - 1> inverseSpacing {};
        /** PCHIP weights of each pair of neighbouring intervals k - 1, k: 2 h_k + h_(k-1) and h_k + 2 h_(k-1). */
        std::array<double, maxKnots - 2> firstWeight {}, secondWeight {};
        std::array<int, maxKnotBlock> interval {};
        std::array<float, maxKnotBlock> fraction {};
    };

    /** The nine taps at every knot and, per interval and tap, the cubic y0 + c1 t + c2 t^2 + c3 t^3
        (cubic[interval][j][tap] holds c(j+1), so each power runs across the taps). */
    struct CoefficientSpline
    {
        std::array<std::array<float, tapCount>, maxKnots> knotTaps {};
        std::array<std::array<std::array<float, tapCount>, 3>, maxKnots - 1> cubic {};
        bool constant = false;
        bool valid = false;
    };

    /** Builds the schedule for blocks of n samples (2 <= n <= maxKnotBlock). Any thread. */
    static void buildKnotSchedule (KnotSchedule& schedule, int n) noexcept;

    /** Fits a monotone piecewise-cubic Hermite interpolant (PCHIP: F. N. Fritsch and
        R. E. Carlson, "Monotone piecewise cubic interpolation", SIAM J. Numer. Anal. 17, 1980,
        with interior slopes as the weighted harmonic mean of F. N. Fritsch and J. Butland, SIAM
        J. Sci. Stat. Comput. 5, 1984, zero where the secants differ in sign or one is zero, and
        shape-preserving three-point end slopes) through each tap's knot values in
        `spline.knotTaps`. False (and not valid) with fewer than two knots or anything
        non-finite. Any thread; no allocation. */
    static bool fitCoefficientSpline (const KnotSchedule& schedule, CoefficientSpline& spline) noexcept;

    /** The interpolated taps at sample i of the block: the knot's own at either end of an
        interval, else the cubic held between the interval's two knot values. Any thread. */
    static void evaluateSpline (const KnotSchedule& schedule, const CoefficientSpline& spline, int i, FixedPoleTaps& out) noexcept;

    /** Enables the interpolating path (on as constructed). Audio thread, between blocks. */
    void setFastPathEnabled (bool enabled) noexcept { fastPathEnabled = enabled; }
    [[nodiscard]] bool isFastPathEnabled() const noexcept { return fastPathEnabled; }

    /** How many applyBandGains blocks took each path since construction (for tests and tuning). */
    struct PathCounts
    {
        std::uint64_t interpolated = 0, perSample = 0;
    };
    [[nodiscard]] PathCounts getPathCounts() const noexcept { return pathCounts; }

    [[nodiscard]] const KnotSchedule& getKnotSchedule() const noexcept { return schedule; }
    [[nodiscard]] const AnalysisSection& getAnalysisSection (std::size_t channel, std::size_t index) const noexcept
    {
        return channels[channel].analysis[index];
    }
    [[nodiscard]] const FixedPoleLattice::State& getLatticeState (std::size_t channel) const noexcept
    {
        return channels[channel].latticeState;
    }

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
        /** Low: 0, 1; high-passed: 2, 3; mid: 4, 5 after 2, 3; high: 6, 7 after 2, 3. */
        std::array<AnalysisSection, 8> analysis {};
        FixedPoleLattice::State latticeState {};
        FixedPoleTaps taps {};
        bool tapsValid = false;
        /** The cache generation the sections or taps were built for (0: none). */
        std::uint64_t appliedGeneration = 0;
    };

    /** One knot design: the shape of three gains (keyed on their bits) and its taps (keyed on the
        shape's gains). */
    struct KnotCache
    {
        std::array<std::uint32_t, 3> shapeKey {};
        bool shapeValid = false;
        BandShape shape {};
        std::array<std::uint32_t, 3> sectionKey {};
        bool sectionValid = false;
        bool sectionDesigned = false;
        FixedPoleTaps taps {};
    };

    template <int N>
    [[nodiscard]] bool applyInterpolated (const DspBuffer& in, const DspBuffer& out, int channelCount,
                                          const std::array<std::array<const float*, 3>, NumChannels>& rows) noexcept;
    [[nodiscard]] bool designKnots (KnotCache& cache, CoefficientSpline& spline, const std::array<const float*, 3>& rows) noexcept;
    [[nodiscard]] float processLatticeSample (Channel& channel, bool flat, float x, float gain) noexcept;
    void prepareKnotSchedule (int n) noexcept;
    void designAnalysisSections() noexcept;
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

    bool fastPathEnabled = true;
    PathCounts pathCounts {};
    KnotSchedule schedule {};
    std::array<CoefficientSpline, NumChannels> splines {};
    /** [0] serves channels with identical gains, [1 + c] channel c. */
    std::array<KnotCache, NumChannels + 1> knotCaches {};
    std::array<AnalysisSection, 8> analysisDesign {};
};

extern template class DynamicMinimumPhaseThreeWayCrossover<float, 2>;
extern template void DynamicMinimumPhaseThreeWayCrossover<float, 2>::applyBandGains<64> (const DspBuffer&, const DspBuffer&, const DspBuffer&,
                                                                                       const DspBuffer&, const DspBuffer&) noexcept;
extern template void DynamicMinimumPhaseThreeWayCrossover<float, 2>::applyBandGains<16> (const DspBuffer&, const DspBuffer&, const DspBuffer&,
                                                                                       const DspBuffer&, const DspBuffer&) noexcept;
extern template void DynamicMinimumPhaseThreeWayCrossover<float, 2>::applyBandGains<8> (const DspBuffer&, const DspBuffer&, const DspBuffer&,
                                                                                      const DspBuffer&, const DspBuffer&) noexcept;
} // namespace core::dsp
