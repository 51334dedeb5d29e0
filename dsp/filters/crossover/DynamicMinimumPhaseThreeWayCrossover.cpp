/*
 * Applies three band gains to audio as one recursive filter, without splitting the signal into
 * bands. Each gain triple is solved for four Butterworth numerators over fixed denominators set by
 * the two edges, scaled so that the response at DC equals the low gain. updateCoefficients() must
 * prepare the edges and the lattice before audio runs. After that, processSample() caches the
 * solved shape by gain bits, and each channel loads it once, tracked by a generation number. The
 * filtering then runs through either the fixed-pole lattice or a cascade of four sections, and
 * frequencyResponse() follows the same choice.
 */
#include "dsp/filters/crossover/DynamicMinimumPhaseThreeWayCrossover.h"

#include "dsp/filters/SpecWrapper.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace core::dsp
{
namespace
{
    constexpr double sqrt2 = std::numbers::sqrt2;
    // Floor for divisors and roots. It is still a normal double, and its reciprocal, 2^1016, is
    // finite.
    constexpr double tiny = 0x1p-1016;
    // Ceiling on the output gain and tap scale that updateBandSections() accepts; beyond it the
    // solve is refused.
    constexpr double largestGain = 1.0e8;

    using Polynomial = FixedPoleLattice::Polynomial;

    double designRate (const core::SpecWrapper* spec) noexcept
    {
        // A null spec, a NaN and a zero or negative rate all end at 44100, so callers can divide
        // by the result.
        const double rate = spec != nullptr ? spec->sampleRate : 0.0;
        return std::isfinite (rate) && rate > 0.0 ? rate : 44100.0;
    }

    CrossoverEdge designEdge (const float hz, const double rate) noexcept
    {
        // The upper cap keeps angle / rate below pi/2, where the tangent in the next step would
        // blow up and then change sign.
        const double angle = hz < 0.001f ? std::numbers::pi * 0.001 : std::numbers::pi * std::min (static_cast<double> (hz), 0.4995 * rate);
        CrossoverEdge e;
        e.k = std::tan (angle / rate);
        const double kk = e.k * e.k;
        e.normaliser = 1.0 + sqrt2 * e.k + kk;
        e.a1 = 2.0 * (kk - 1.0) / e.normaliser;
        e.a2 = (1.0 - sqrt2 * e.k + kk) / e.normaliser;
        // Algebraically 1 + a1 + a2 is 4k^2 / normaliser, which gets tiny for low edges, hence the
        // floor before it is used as a divisor.
        e.dcValue = std::max (tiny, 1.0 + e.a1 + e.a2);
        // The value at Nyquist is 4 / normaliser, so the ratio under the root is 1 / k^2 and
        // conversion comes out as 1 / k: k = 0.1 gives 10.
        e.conversion = std::sqrt (std::max (tiny, 1.0 - e.a1 + e.a2) / e.dcValue);
        e.k4 = kk * kk;
        return e;
    }

    struct Quadratic
    {
        double b1, b2;
    };

    /** The Butterworth polynomial of a signed edge value: the zeros of the bilinear Butterworth
        low-pass denominator at |v|, mirrored outside the unit circle for a negative v. */
    Quadratic butterworthPolynomial (double v, const double edgeK) noexcept
    {
        if (! std::isfinite (v))
            v = edgeK;
        v = std::clamp (v, -1.0e9, 1.0e9);
        // Zero would put both zeros exactly at z = 1 and make the DC value vanish, which later
        // divisions rely on. The sign is kept because it selects the mirrored form.
        if (std::fabs (v) < 1.0e-9)
            v = v < 0.0 ? -1.0e-9 : 1.0e-9;
        const double vv = v * v;
        // For real v this never drops below 0.5, reached at v = -sqrt(2)/2, so the division is
        // defined for negative values too.
        const double n = 1.0 + sqrt2 * v + vv;
        // For v = 1 this gives b1 = 0, b2 = 0.1716; for v = -1 it gives b1 = 0, b2 = 5.828. Scaled
        // to unit DC gain, both have coefficients 0.854 and 0.146 in opposite order, so the
        // magnitude is equal and only the phase differs.
        return { 2.0 * (vv - 1.0) / n, (1.0 - sqrt2 * v + vv) / n };
    }

    Polynomial multiply (const Polynomial& a, const Quadratic& q) noexcept
    {
        // Coefficient j belongs to z^-j. Terms that fall past the end of the array are dropped, so
        // the input must leave room for two more degrees; four quadratics starting from 1 reach
        // degree 8.
        Polynomial out {};
        for (std::size_t j = 0; j < out.size(); ++j)
        {
            out[j] = a[j];
            if (j >= 1)
                out[j] += q.b1 * a[j - 1];
            if (j >= 2)
                out[j] += q.b2 * a[j - 2];
        }
        return out;
    }

    // Comparing bits rather than floats lets a repeated NaN gain match its cached key, where ==
    // would force a new solve on every sample. Zero and negative zero count as different keys.
    std::array<std::uint32_t, 3> bitsOf (const float a, const float b, const float c) noexcept
    {
        return { std::bit_cast<std::uint32_t> (a), std::bit_cast<std::uint32_t> (b), std::bit_cast<std::uint32_t> (c) };
    }
} // namespace

template <typename SampleType, std::size_t NumChannels>
DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::DynamicMinimumPhaseThreeWayCrossover (
    std::shared_ptr<core::SpecWrapper> s, const float lowMid, const float midHigh)
    : core::SpecListener (std::move (s), "DynamicMinimumPhaseThreeWayCrossover"),
      requestedLowMidHz (lowMid),
      requestedMidHighHz (midHigh)
{
    // Coefficients come before reset(), which keeps them but clears signal state and caches, so
    // the first sample solves its shape against the new edges.
    sizeWorkBuffers();
    updateCoefficients();
    reset();
}

template <typename SampleType, std::size_t NumChannels>
DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::~DynamicMinimumPhaseThreeWayCrossover() = default;

template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::specChanged()
{
    sizeWorkBuffers();
    updateCoefficients();
    reset();
}

template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::sizeWorkBuffers()
{
    // At least one sample is allocated, even with no spec or a block size of zero.
    const int samples = std::max (1, spec != nullptr ? spec->maxBlockSize : 1);
    for (auto& buffer : workBuffers)
    {
        buffer.setSize (workChannels, samples, false, true);
        buffer.clear();
    }
}

// Turns the requested settings into edges, section defaults, lattice and analysis filters, and
// drops everything derived from the old edges. Filter states are not cleared here; callers that
// need silence follow up with reset().
template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::updateCoefficients() noexcept
{
    // Rates under 24000 are designed as 24000, which puts the upper limit at 11976 Hz.
    // frequencyResponse() applies the same floor, and the two must stay equal for its curve to
    // match the filter.
    const double rate = std::max (designRate (spec.get()), 24000.0);
    const float upper = static_cast<float> (0.499 * rate);

    float low = std::isfinite (requestedLowMidHz) ? requestedLowMidHz : 225.0f;
    // Capping the low edge at upper / 1.001 leaves room for the high edge, which is kept at least
    // 0.1 percent above it. Requests of 1000 and 500 Hz become 1000 and 1001 Hz.
    low = std::min (std::max (low, 1.0f), std::max (1.0f, upper / 1.001f));
    float high = std::isfinite (requestedMidHighHz) ? requestedMidHighHz : 2500.0f;
    high = std::min (high, upper);
    if (high < 1.001f * low)
        high = 1.001f * low;
    lowMidHz = low;
    midHighHz = high;

    // Shape only matters for section form 1; other forms always get zero.
    effectiveShape = sectionForm == 1 ? std::clamp (std::isfinite (requestedShape) ? requestedShape : 0.1f, 0.0f, 1.4142135f) : 0.0f;

    edges[0] = designEdge (lowMidHz, rate);
    edges[1] = designEdge (midHighHz, rate);
    edgeRatio = edges[0].k4 / edges[1].k4;

    // Passing the edge's own k makes the numerator equal to the denominator, so these descriptors
    // describe a section that passes the signal unchanged until a solved shape is applied.
    const auto lowUnity = shapingDescriptor (edges[0].k, edges[0]);
    const auto highUnity = shapingDescriptor (edges[1].k, edges[1]);
    for (auto& channel : channels)
    {
        channel.sections[0].configure (lowUnity, sectionForm);
        channel.sections[1].configure (lowUnity, sectionForm);
        channel.sections[2].configure (highUnity, sectionForm);
        channel.sections[3].configure (highUnity, sectionForm);
        channel.tapsValid = false;
        channel.appliedGeneration = 0;
    }

    // A(z) = A1(z)^2 A2(z)^2.
    Polynomial denominator {};
    denominator[0] = 1.0;
    // Each edge appears twice because the filter has two sections per edge. updateBandSections()
    // squares the DC values in the same way, so both must change together.
    for (const auto* edge : { &edges[0], &edges[0], &edges[1], &edges[1] })
        denominator = multiply (denominator, { edge->a1, edge->a2 });
    lattice.design (denominator);

    // Solved shapes depend on the edges but are keyed only by gains, so an unchanged gain triple
    // would otherwise keep the old solution.
    for (auto& cache : caches)
        cache.valid = false;
    for (auto& cache : knotCaches)
        cache.shapeValid = cache.sectionValid = false;
    for (auto& spline : splines)
        spline.valid = false;

    designAnalysisSections();
}

template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::designAnalysisSections() noexcept
{
    // Second-order Butterworth low- and high-passes at each edge's prewarped K, run as rotations
    // by their pole pair. With the coefficients as rounded to float, the realised denominator is
    // z^2 - (1 - a2 + a3) z + (1 - a2) a3 + a1^2, and the output terms give the numerator
    // n0 + n1 z^-1 + n2 z^-2 over it exactly:
    //   p0 = n0,  p1 (a2 (1 - a3) + a1^2) = e1 + e2,  p1 a2 - p2 a1 = e1,
    // with e1 = n1 - n0 r1 and e2 = n2 - n0 r2 against the realised r1, r2.
    const auto design = [] (const CrossoverEdge& edge, const bool highPass) noexcept {
        AnalysisSection section;
        const double re = -0.5 * edge.a1;
        // The poles sit at re ± j im. The clamp catches a rounding result just below zero.
        const double im = std::sqrt (std::max (0.0, edge.a2 - re * re));
        section.a1 = static_cast<float> (im);
        section.a2 = static_cast<float> (1.0 - re);
        section.a3 = static_cast<float> (re);
        const double a1 = section.a1, a2 = section.a2, a3 = section.a3;
        const double r1 = -(1.0 - a2 + a3), r2 = (1.0 - a2) * a3 + a1 * a1;

        const double kk = edge.k * edge.k;
        // These scales give the low-pass unit gain at DC and the high-pass unit gain at Nyquist.
        const double scale = highPass ? 1.0 / edge.normaliser : kk / edge.normaliser;
        const double n0 = scale, n1 = (highPass ? -2.0 : 2.0) * scale, n2 = scale;
        const double e1 = n1 - n0 * r1, e2 = n2 - n0 * r2;
        // For a low-pass at k = 1, re = 0 and im = 0.4142, so n0 = 0.2929, e1 = 0.5858 and e2 =
        // 0.2426. That yields p1 = 0.7071 and p2 = 0.2929.
        const double p1 = (e1 + e2) / (a2 * (1.0 - a3) + a1 * a1);
        const double p2 = a1 > 0.0 ? (p1 * a2 - e1) / a1 : 0.0;
        section.p0 = static_cast<float> (n0);
        section.p1 = static_cast<float> (p1);
        section.p2 = static_cast<float> (p2);
        if (! (std::isfinite (p1) && std::isfinite (p2)))
            section.p1 = section.p2 = 0.0f;
        return section;
    };

    const auto lowPass1 = design (edges[0], false), highPass1 = design (edges[0], true);
    const auto lowPass2 = design (edges[1], false), highPass2 = design (edges[1], true);
    // Every design is used twice in a row, so a pair in series gives a squared Butterworth, a
    // fourth-order slope. Slots 0 to 3 belong to the lower edge and 4 to 7 to the upper one, with
    // the low-pass pair first.
    analysisDesign = { lowPass1, lowPass1, highPass1, highPass1, lowPass2, lowPass2, highPass2, highPass2 };
    for (auto& channel : channels)
        for (std::size_t i = 0; i < channel.analysis.size(); ++i)
        {
            // The states are carried over the assignment, which would otherwise overwrite them, so
            // an edge change alone does not restart the analysis filters.
            const float s1 = channel.analysis[i].s1, s2 = channel.analysis[i].s2;
            channel.analysis[i] = analysisDesign[i];
            channel.analysis[i].s1 = s1;
            channel.analysis[i].s2 = s2;
        }
}

// Clears signal history but keeps edges and lattice design. Dropping the caches makes the next
// sample solve its gains again and reload every channel, which is needed because tapsValid is
// cleared too.
template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::reset() noexcept
{
    for (auto& channel : channels)
    {
        clearChannel (channel);
        for (auto& section : channel.analysis)
            section.clear();
        channel.tapsValid = false;
        channel.appliedGeneration = 0;
    }
    for (auto& cache : caches)
        cache.valid = false;
    for (auto& cache : knotCaches)
        cache.shapeValid = cache.sectionValid = false;
    for (auto& spline : splines)
        spline.valid = false;
    for (auto& buffer : workBuffers)
        buffer.clear();
}

template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::clearChannel (Channel& channel) noexcept
{
    // Only the states of the two audio paths are cleared; coefficients, taps and analysis filters
    // stay, so a channel can continue on the next sample.
    for (auto& section : channel.sections)
        section.clear();
    channel.latticeState.clear();
}

// Solves where the numerator corners must lie for the cascade to meet the three gains. A
// Butterworth quadratic with corner v has squared magnitude w^4 + v^4, so a pair with equal |v|
// contributes that sum itself, and matching gains leaves a quadratic in v^4.
template <typename SampleType, std::size_t NumChannels>
BandShape DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::computeBandShape (float a, float b, float c) const noexcept
{
    const auto bounded = [this] (const float gain) noexcept {
        return std::clamp (std::isfinite (gain) ? gain : 1.0f, minimumGain, maximumGain);
    };
    a = bounded (a);
    b = bounded (b);
    c = bounded (c);

    BandShape shape;
    shape.lowGain = a;
    shape.midGain = b;
    shape.highGain = c;
    // The sections have unit gain at DC, so the low gain alone sets the overall scale.
    shape.outputGain = a;

    const double k1 = edges[0].k, k2 = edges[1].k;
    // Equal gains cancel numerator against denominator only when no zero is mirrored. For other
    // kinds they leave an all-pass, which must still be filtered, so the shortcut is limited to
    // kind 0.
    if (phaseKind == 0 && std::bit_cast<std::uint32_t> (a) == std::bit_cast<std::uint32_t> (b)
        && std::bit_cast<std::uint32_t> (b) == std::bit_cast<std::uint32_t> (c))
    {
        shape.p1 = shape.p2 = k1;
        shape.q1 = shape.q2 = k2;
        shape.flat = true;
        shape.adjusted = false;
        return shape;
    }

    // c x^2 - (K2^4 b + K1^4 a) x + K1^4 K2^4 a = 0 for x = v^4.
    const double da = a, dc = c;
    double db = b;
    const double t = edges[0].k4 * da;
    const double r = edges[1].k4;
    const double u = t * r;
    const double sum = r * db + t;
    const double disc = sum * sum - 4.0 * dc * u;
    // A discriminant that is negative only by rounding counts as zero; the limit scales with the
    // terms being subtracted.
    const double tolerance = -0x1p-16 * std::max ({ tiny, std::fabs (4.0 * dc * u), sum * sum });

    double root1;
    if (disc < tolerance)
    {
        // No real factorisation: the nearest realisable mid gain has a double root.
        const double rootProduct = std::sqrt (std::max (0.0, u * dc));
        // This mid gain makes the discriminant zero and is always above the requested one. With
        // K1^4 = 0.01, K2^4 = 1 and gains 1, 0.1, 1, the sum 0.11 is less than 2 * 0.1, so the mid
        // gain becomes 0.19 with a double root at 0.1.
        db = (2.0 * rootProduct - t) / r;
        shape.adjusted = true;
        root1 = rootProduct / dc;
    }
    else
    {
        // Adding the square root gives the larger root without cancellation; the smaller one then
        // follows from the product of the roots.
        root1 = (sum + std::sqrt (std::max (0.0, disc))) / (2.0 * dc);
    }
    root1 = std::max (tiny, root1);
    const double root2 = std::max (tiny, u / (root1 * dc));
    // With K1^4 = 0.01, K2^4 = 1 and gains 1, 2, 1, the roots are about 2.005 and 0.005, so p =
    // 0.266 and q = 1.19. Raising the mid moves the corners outward from k1 = 0.316 and k2 = 1.
    const double p = std::sqrt (std::sqrt (std::min (root1, root2)));
    const double q = std::sqrt (std::sqrt (std::max (root1, root2)));

    struct Signs
    {
        double p1, p2, q1, q2;
    };
    // Each row changes only signs, so all kinds share one magnitude response and differ in phase.
    // Row 0 keeps every zero inside the unit circle; the last row mirrors them all.
    static constexpr std::array<Signs, 7> signs { { { 1, 1, 1, 1 },
                                                    { 1, -1, 1, 1 },
                                                    { 1, 1, 1, -1 },
                                                    { 1, -1, 1, -1 },
                                                    { -1, -1, 1, 1 },
                                                    { 1, 1, -1, -1 },
                                                    { -1, -1, -1, -1 } } };
    const auto& s = signs[static_cast<std::size_t> (std::clamp (phaseKind, 0, 6))];
    shape.p1 = s.p1 * p;
    shape.p2 = s.p2 * p;
    shape.q1 = s.q1 * q;
    shape.q2 = s.q2 * q;

    // Stores the mid gain actually realised, which differs from the request when the shape was
    // adjusted.
    shape.midGain = static_cast<float> (db);
    const double limit = 0x1p-18 * std::max ({ 1.0, db, da, dc });
    shape.flat = phaseKind == 0 && std::fabs (db - da) <= limit && std::fabs (db - dc) <= limit;
    return shape;
}

template <typename SampleType, std::size_t NumChannels>
DynamicSectionDescriptor DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::shapingDescriptor (const double value,
                                                                                                         const CrossoverEdge& edge) const noexcept
{
    const auto numerator = butterworthPolynomial (value, edge.k);
    DynamicSectionDescriptor d;
    d.kind = 5;
    d.b1 = static_cast<float> (numerator.b1);
    d.b2 = static_cast<float> (numerator.b2);
    d.a1 = static_cast<float> (edge.a1);
    d.a2 = static_cast<float> (edge.a2);
    // Unit gain at DC for the numerator as it is stored.
    d.gain = static_cast<float> (1.0 / std::max (tiny, 1.0 + static_cast<double> (d.b1) + static_cast<double> (d.b2)));
    d.conversion = static_cast<float> (edge.conversion);
    d.shape = effectiveShape;
    d.dcBlocked = false;
    return d;
}

template <typename SampleType, std::size_t NumChannels>
std::array<DynamicSectionDescriptor, 4>
    DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::designButterworthPairs (const BandShape& shape) const noexcept
{
    return { shapingDescriptor (shape.p1, edges[0]), shapingDescriptor (shape.p2, edges[0]), shapingDescriptor (shape.q1, edges[1]),
             shapingDescriptor (shape.q2, edges[1]) };
}

template <typename SampleType, std::size_t NumChannels>
bool DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::updateBandSections (const BandShape& shape,
                                                                                      FixedPoleTaps& out) const noexcept
{
    // Builds lattice taps for a shape. A false return means the taps must not be used; apply()
    // then keeps the channel's earlier ones.
    const double a = shape.outputGain;
    if (shape.flat)
    {
        // Written as a negated comparison so that NaN is refused as well.
        if (! (std::fabs (a) <= largestGain))
            return false;
        out = {};
        out.directGain = shape.outputGain;
        return true;
    }
    if (! lattice.isValid())
        return false;

    const std::array<Quadratic, 4> numerators { butterworthPolynomial (shape.p1, edges[0].k), butterworthPolynomial (shape.p2, edges[0].k),
                                                butterworthPolynomial (shape.q1, edges[1].k), butterworthPolynomial (shape.q2, edges[1].k) };
    double dcProduct = 1.0;
    Polynomial product {};
    product[0] = 1.0;
    for (const auto& n : numerators)
    {
        dcProduct *= 1.0 + n.b1 + n.b2;
        product = multiply (product, n);
    }
    const double poles = edges[0].dcValue * edges[0].dcValue * edges[1].dcValue * edges[1].dcValue;
    // Multiplying by the poles' DC value and dividing by the zeros' makes the whole filter's DC
    // gain equal to a.
    const double scale = a * poles / dcProduct;
    if (! (std::isfinite (scale) && std::fabs (scale) <= largestGain))
        return false;
    return lattice.solveTaps (product, scale, out);
}

template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::apply (Channel& channel, const BandShape& shape) noexcept
{
    // Only the active path is loaded, so the other one goes stale; setFixedPoleAllowed() forces a
    // reload when the choice changes.
    if (fixedPoleAllowed && lattice.isValid())
    {
        FixedPoleTaps taps;
        if (updateBandSections (shape, taps))
        {
            channel.taps = taps;
            channel.tapsValid = true;
        }
        return;
    }
    const auto descriptors = designButterworthPairs (shape);
    for (std::size_t i = 0; i < descriptors.size(); ++i)
        channel.sections[i].configure (descriptors[i], sectionForm);
}

template <typename SampleType, std::size_t NumChannels>
std::complex<double> DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::sectionResponse (const DynamicSectionDescriptor& descriptor,
                                                                                                     const double omega) const noexcept
{
    DynamicSection section;
    if (section.configure (descriptor, sectionForm))
        return section.response (omega);
    // Reached when the section rejects the descriptor. Here z stands for the unit delay, and the
    // factor 1 + a1 + a2 completes the DC normalisation, since the descriptor's gain covers only
    // the numerator.
    const std::complex<double> z = std::polar (1.0, -omega);
    const std::complex<double> den = 1.0 + static_cast<double> (descriptor.a1) * z + static_cast<double> (descriptor.a2) * z * z;
    if (std::abs (den) <= 1e-20)
        return 0.0;
    return static_cast<double> (descriptor.gain) * (1.0 + static_cast<double> (descriptor.a1) + static_cast<double> (descriptor.a2))
           * (1.0 + static_cast<double> (descriptor.b1) * z + static_cast<double> (descriptor.b2) * z * z) / den;
}

template <typename SampleType, std::size_t NumChannels>
std::complex<double> DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::frequencyResponse (const double frequencyHz, const float lowGain,
                                                                                                       const float midGain, const float highGain) const noexcept
{
    const BandShape shape = computeBandShape (lowGain, midGain, highGain);
    if (shape.flat)
        return static_cast<double> (shape.outputGain);
    const double omega = 2.0 * std::numbers::pi * frequencyHz / std::max (designRate (spec.get()), 24000.0);
    if (fixedPoleAllowed && lattice.isValid())
    {
        FixedPoleTaps taps {};
        // Falls back to the plain gain, as processSample() does for a channel without valid taps.
        if (! updateBandSections (shape, taps))
            return static_cast<double> (shape.outputGain);
        return lattice.response (taps, omega);
    }
    std::complex<double> h = static_cast<double> (shape.outputGain);
    for (const auto& descriptor : designButterworthPairs (shape))
        h *= sectionResponse (descriptor, omega);
    return h;
}

template <typename SampleType, std::size_t NumChannels>
SampleType DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::processSample (const std::size_t index, const SampleType x,
                                                                                          const float lowGain, const float midGain,
                                                                                          const float highGain) noexcept
{
    jassert (index < NumChannels);
    if (index >= NumChannels)
        return x;
    auto& channel = channels[index];
    // A non-finite input would stay in the recursive states, so the channel is cleared and outputs
    // zero for this sample.
    if (! std::isfinite (x))
    {
        clearChannel (channel);
        return 0.0f;
    }

    // With shared gains all channels read entry 0. Generations come from one counter, so the
    // second channel gets a cache hit yet still sees a new number and loads its own coefficients.
    auto& cache = caches[sharedGains ? 0 : index];
    const auto bits = bitsOf (lowGain, midGain, highGain);
    if (! cache.valid || cache.gainBits != bits)
    {
        cache.shape = computeBandShape (lowGain, midGain, highGain);
        cache.gainBits = bits;
        cache.valid = true;
        cache.generation = nextGeneration++;
    }
    if (channel.appliedGeneration != cache.generation)
    {
        apply (channel, cache.shape);
        channel.appliedGeneration = cache.generation;
    }

    const auto& shape = cache.shape;
    float y;
    if (fixedPoleAllowed && lattice.isValid())
    {
        // The lattice runs even while the shape is flat, so its states follow the input.
        const float filtered = lattice.process (channel.latticeState, channel.taps, x);
        y = shape.flat || ! channel.tapsValid ? shape.outputGain * x : filtered;
    }
    else
    {
        float v = x;
        for (auto& section : channel.sections)
            v = section.process (v);
        y = shape.outputGain * (shape.flat ? x : v);
    }

    // An overflow inside the filter is handled like bad input, so the next sample starts from
    // cleared states.
    if (! std::isfinite (y))
    {
        clearChannel (channel);
        return 0.0f;
    }
    return y;
}

template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::process (const DspBuffer& block, const DspBuffer& gains) noexcept
{
    const int count = std::min (block.getNumChannels(), static_cast<int> (NumChannels));
    // Rows come in threes: low, mid, high. Without sharing, channel 1 reads rows 3 to 5. Too few
    // rows leave the block untouched.
    const int rowsNeeded = sharedGains ? 3 : 3 * count;
    jassert (gains.getNumChannels() >= rowsNeeded && gains.getNumSamples() >= block.getNumSamples());
    if (gains.getNumChannels() < rowsNeeded)
        return;
    const int n = std::min (block.getNumSamples(), gains.getNumSamples());
    // Samples form the outer loop so that channels sharing gains reuse one solve per sample; going
    // channel by channel would solve moving gains again for each channel.
    for (int i = 0; i < n; ++i)
    {
        for (int c = 0; c < count; ++c)
        {
            const int row = sharedGains ? 0 : 3 * c;
            float* const data = block.getWritePointer (c);
            data[i] = processSample (static_cast<std::size_t> (c), data[i], gains.getReadPointer (row)[i], gains.getReadPointer (row + 1)[i],
                                     gains.getReadPointer (row + 2)[i]);
        }
    }
}

template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::setEdges (const float lowMid, const float midHigh) noexcept
{
    // Stored as given; updateCoefficients() bounds and orders the edges, and they take effect
    // there.
    requestedLowMidHz = lowMid;
    requestedMidHighHz = midHigh;
}

template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::setSectionForm (const std::int32_t form) noexcept
{
    sectionForm = std::clamp (form, 0, 2);
}

template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::setShape (const float shape) noexcept
{
    requestedShape = shape;
}

template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::setPhaseKind (const std::int32_t kind) noexcept
{
    // Shapes already cached keep their kind until the gain bits change or the caches are cleared,
    // because the key holds gains only.
    phaseKind = std::clamp (kind, 0, 6);
}

template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::setSharedGains (const bool shared) noexcept
{
    sharedGains = shared;
}

template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::setFixedPoleAllowed (const bool allowed) noexcept
{
    if (allowed == fixedPoleAllowed)
        return;
    fixedPoleAllowed = allowed;
    // The cached shape is still valid, but the newly chosen path may hold old coefficients. Zero
    // makes each channel reload them on its next sample, provided no live cache carries generation
    // zero.
    for (auto& channel : channels)
        channel.appliedGeneration = 0;
}

// The member templates are defined in this source file, so any other sample type or channel count
// needs its own instantiation here to link.
template class DynamicMinimumPhaseThreeWayCrossover<float, 2>;
} // namespace core::dsp
