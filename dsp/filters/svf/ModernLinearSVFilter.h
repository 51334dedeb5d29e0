#pragma once

#include "dsp/filters/SpecListener.h"
#include "dsp/filters/design/FilterDesignSpec.h"
#include "dsp/filters/design/SvfCoefficients.h"
#include "dsp/filters/svf/SvfCoefficientBank.h"
#include "dsp/filters/svf/SvfTicks.h"

#include <cstdint>
#include <memory>
#include <type_traits>

namespace core::dsp
{
/** A one-channel linear trapezoidal state-variable filter whose output is the mix of its
    low-, band- and high-pass outputs, designed by the modern section designers: from a response
    type and cutoff (Butterworth Q, plain bilinear pre-warp) with setFilter, or from a full
    design request with setDesign. The coefficients are also kept broadcast to four lanes, so that
    owners can run several of these side by side.

    Audio thread: setFilter (an unchanged setting costs a comparison; a design allocates
    nothing), processSample, reset. specChanged runs on prepare paths. Registered as
    "ModernLinearSVFilter". */
template <typename SampleType>
class ModernLinearSVFilter : public core::SpecListener
{
    static_assert (std::is_same_v<SampleType, float>, "the linear state-variable filter is single precision");

public:
    static constexpr float butterworthQ = 0.70710677f;
    static constexpr float defaultWarpConstant = 0.15f;

    explicit ModernLinearSVFilter (std::shared_ptr<core::SpecWrapper> spec);

    /** Redesigns for the spec's rate from the current design source; states are kept. */
    void specChanged() override;

    /** Designs the response type at the cutoff with Q 0.70710677, no gain and the plain bilinear
        pre-warp, unless exactly that is installed already (the cutoff compared within a
        relative 1e-6 plus 1e-7). States are kept. */
    void setFilter (std::int32_t type, float cutoffHz) noexcept;

    /** Designs from a full request through the general section designer (design mode 1); the
        request is kept and redesigned at every spec change. */
    void setDesign (const modern_filter_detail::FilterDesignSpec& request) noexcept;

    /** One sample: mixLow lp + mixBand bp + mixHigh hp. */
    [[nodiscard]] float processSample (float x) noexcept
    {
        return modern_filter_detail::linearSvfTick (section, s1, s2, x).y;
    }

    void reset() noexcept { s1 = s2 = 0.0f; }

    modern_filter_detail::FilterDesignSpec designSpec {};
    modern_filter_detail::SvfCoefficients section = modern_filter_detail::SvfCoefficients::passThrough();
    modern_filter_detail::SvfCoefficientBank bank = modern_filter_detail::SvfCoefficientBank::broadcast (section);
    modern_filter_detail::SvfCoefficients secondarySection = section;
    modern_filter_detail::SvfCoefficientBank secondaryBank = bank;
    float s1 = 0.0f, s2 = 0.0f;

    std::int32_t designMode = 0; ///< 0: type and cutoff (designSecondOrder); 1: designSpec (designSections)
    std::int32_t responseType = modern_filter_detail::ResponseType::lowpass;
    float cutoffHz = 1000.0f;
    float quality = butterworthQ;
    float gainDb = 0.0f;
    float warpConstant = defaultWarpConstant;
    std::int32_t warpMode = -1; ///< 2 (plain bilinear) once setFilter has designed
    bool designDirty = false;

private:
    void design() noexcept;
    void install (const modern_filter_detail::SvfCoefficients& designed) noexcept;
};

extern template class ModernLinearSVFilter<float>;
} // namespace core::dsp
