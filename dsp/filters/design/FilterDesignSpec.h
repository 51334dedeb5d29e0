#pragma once

#include <array>
#include <cstdint>

namespace core::dsp::modern_filter_detail
{
/** Response types as stored in design records. Any value outside 1 .. 9 also means lowpass. */
struct ResponseType
{
    enum : std::int32_t
    {
        lowpass = 0,
        highpass = 1,
        bandpass = 2,   ///< peak gain 1 at the centre
        notch = 3,
        bell = 4,
        bellVariant = 5, ///< the same bell
        lowShelf = 6,
        highShelf = 7,
        allpass = 8,
        bandpassVariant = 9 ///< the same as bandpass in the second-order designers
    };
};

/** The design method of designSections(); designSecondOrder() takes it as its warp mode
    (plainBilinear selects the plain pre-warp, every other value compression and correction). */
struct DesignMethod
{
    enum : std::int32_t
    {
        warpCorrected = 0,    ///< bilinear design with warp compression and warp correction
        transformed = 1,      ///< designs transformed through digital biquads
        plainBilinear = 2,    ///< cutoff pre-warped, no compression, no correction
        magnitudeMatched = 3  ///< magnitude-matched designs
    };
};

/** Filter families of designSections(); any value from 7 up is Butterworth. */
struct PrototypeFamily
{
    enum : std::int32_t
    {
        classicSecondOrder = 0,
        butterworth = 1,
        bessel = 2,
        chebyshevI = 3,
        chebyshevII = 4,
        elliptic = 5,
        butterworthSection = 6 ///< one second-order Butterworth section, lowpass and highpass only
    };
};

/** Nonlinearity settings carried by a design request (read by the filter object and by the
    nonlinear section designs). */
struct SvfNonlinearSettings
{
    std::int32_t shape = 0;      ///< 0 none; 4 selects the feedback-style handling
    float drive = 0.0f;          ///< > 0 enables
    float amount = 0.0f;         ///< 0 .. 1
    std::array<float, 4> stageWeights {}; ///< input, state one, state two, fourth stage
    float amountFloor = 0.0f;    ///< 0 .. 1
    float secondaryAmount = 0.0f;///< 0 .. 1
    float bias = 0.0f;           ///< -1 .. 1
    bool feedbackFlag = false;

    [[nodiscard]] constexpr bool operator== (const SvfNonlinearSettings&) const noexcept = default;
};

/** The full description of one section for designSections(). Holders write these defaults
    and then change a few fields. */
struct FilterDesignSpec
{
    std::int32_t responseType = ResponseType::lowpass;
    std::int32_t family = PrototypeFamily::classicSecondOrder;
    std::int32_t method = DesignMethod::warpCorrected;
    std::int32_t structureKind = 0;
    std::int32_t nonlinearMode = 0;
    std::int32_t shelfEdgeMode = 0;      ///< transformed shelves: 1 uses shelfEdgeHz and shelfEdgeGainDb
    SvfNonlinearSettings nonlinear {};
    std::int32_t order = 2;
    float passbandRippleDb = 0.1f;
    float stopbandAttenuationDb = 80.0f;
    float selectivity = 2.0f;
    std::int32_t besselDelayNormalised = 0;
    float prewarpConstant = 0.15f;       ///< compression of the cutoff for the families
    float frequencyHz = 1000.0f;
    float q = 0.70710677f;
    float gainDb = 0.0f;
    float warpConstant = 0.15f;          ///< warp correction; compression for family 0 and methods 1 and 3
    float shelfEdgeHz = 0.0f;
    float shelfEdgeGainDb = 0.0f;
    float shelfShape = 0.70710677f;
    std::int32_t compressAngle = 0;      ///< methods 1 and 3: 1 applies the warp compression
    std::int32_t matchedVariant = 0;     ///< method 3: 1 selects the Nyquist-matched variants
    std::int32_t bandEdgeMode = 1;       ///< transformed bells: 0 explicit band-edge gain, 1 fraction
    float bandEdgeGainDb = 0.0f;
    float bandEdgeFraction = 0.5f;
    float shelfSlope = 0.9f;             ///< matched shelves: first-order slope of designShelf()

    [[nodiscard]] constexpr bool operator== (const FilterDesignSpec&) const noexcept = default;
};
} // namespace core::dsp::modern_filter_detail
