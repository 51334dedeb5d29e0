#pragma once

#include <array>
#include <cstdint>

namespace Tessel2
{
/** One matched second-order section: an analog second-order factor mapped onto the unit circle
    with closed-form coefficient pairs. Its response is
        H(z) = gain * (1 + a1 + a2) * (1 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
    A plain value record (double precision). */
struct MatchedSectionDesign
{
    std::int32_t kind = 0;      ///< the response type designed
    double b1 = 0.0, b2 = 0.0;  ///< numerator pair
    double a1 = 0.0, a2 = 0.0;  ///< denominator pair
    double gain = 1.0;          ///< scale of the numerator
    double frequencyTerm = 1.0; ///< sqrt ((1 - a1 + a2) / (1 + a1 + a2)), at least 1e-9
    double damping = 0.0;       ///< extra damping of the state-variable form
    bool zeroAtDc = false;      ///< high-pass and flagged band-pass
};

/** The matched coefficient pair of an analog second-order factor with frequency term x and
    damping term c (2 zeta^2 - 1), shaped by the design shape s: the polynomial 1 + p1 z^-1 +
    p2 z^-2. `shapeSquared` is max(s, 1e-9)^2. Any thread; pure. */
[[nodiscard]] std::array<double, 2> matchedSectionPair (double x, double c, double shapeSquared) noexcept;

/** The matched design of one section of response type `type` (0 low-pass and anything outside
    1..9, 1 high-pass, 2/9 band-pass, 3 notch, 4/5 bell, 6/7 low/high shelf, 8 all-pass). Non-finite
    frequency, Q and shape fall back to 1000 Hz, 0.7071 and pi sqrt(2/3); x (the extra damping,
    limited to twice the pole damping) to 0. Any thread; pure, no allocation. */
[[nodiscard]] MatchedSectionDesign designMatchedSection (int type, double sampleRate, double frequencyHz, double q,
                                                         double gainDb, double x, double shape) noexcept;

/** The processing coefficients of one section slot: the design it was made from (the head) and
    the coefficients of its realisation. */
struct ToneBandSectionCoefficients
{
    MatchedSectionDesign head {};
    // State-matrix form (structure 2 only).
    double a22 = 0.0, a12 = 0.0, a11 = 0.0, d0 = 0.0, c1 = 0.0, c2 = 0.0;
    // State-variable form.
    double hpGain = 0.0, fb = 0.0, cross = 0.0, fbPlusCross = 0.0;
    double g1 = 0.0, g2 = 0.0, g2x = 0.0, k2 = 0.0, mix2 = 0.0, outHp = 0.0, out1 = 0.0;
    double svfA1 = 0.0, svfA2 = 0.0;
    bool svfZeroAtDc = false;
    bool coupled = false;
    /** 4: state-matrix form; otherwise bit 0 = zeroAtDc, bit 1 = coupled. */
    std::int32_t form = 0;
};

/** One of a tone band's four mode-2 section slots: a structure, its coefficients, whether it holds
    a usable design, and its running state (one channel, and the lanes of the channel pair).
    Owned and run by the band's thread. */
struct ToneBandSection
{
    std::int32_t structure = 0; ///< 2 state-matrix form, 1 coupled form, 0 plain form
    ToneBandSectionCoefficients coefficients {};
    bool valid = false;
    std::array<double, 2> monoState {};   ///< s1, s2
    std::array<double, 2> pairState1 {};  ///< s1 of lanes 0, 1
    std::array<double, 2> pairState2 {};  ///< s2 of lanes 0, 1

    void clearState() noexcept
    {
        monoState = {};
        pairState1 = {};
        pairState2 = {};
    }

    /** Derives the realisation of `in` for `structure` into `out`. The state-matrix form (2)
        realises only complex, stable poles (0 < a2 < 1, margins to the real axis and to DC and
        Nyquist) and finite results; for a design it cannot realise it returns false and leaves
        `out` unchanged. `in` may be out.head itself. */
    [[nodiscard]] static bool setCoefficients (ToneBandSectionCoefficients& out, const MatchedSectionDesign& in, int structure) noexcept;
};
} // namespace Tessel2
