#pragma once

#include "dsp/filters/Float4.h"
#include "dsp/filters/SpecListener.h"
#include "dsp/filters/design/AnalogSection.h"
#include "dsp/filters/design/FilterDesignSpec.h"
#include "dsp/filters/design/SvfCoefficients.h"
#include "dsp/filters/svf/SvfCoefficientBank.h"
#include "dsp/filters/svf/SvfNonlinearConfig.h"

#include <array>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace core::dsp
{
/** Where ModernSVFilter takes its design from. */
struct SvfDesignEngine
{
    enum : std::int32_t
    {
        responseType = 1,      ///< responseType, cutoffHz, q, gainDb, warpMode, structureKind
        analogSecondOrder = 2, ///< analogSection as an order-2 section, warp corrected
        analogFirstOrder = 3,  ///< analogSection's first two places as an order-1 section
        designSpec = 4         ///< designSpec through the general section designer, with its nonlinearity
    };
};

/** The state-variable filter section: a trapezoidal (topology-preserving) SVF whose coefficients
    come from one of four design sources. It holds the design inputs, the installed coefficient
    record, the same values broadcast to four lanes, the per-lane states and the derived
    nonlinearity configuration, but it does not process audio: holders run the ticks of
    SvfTicks.h (or tickModernSVFilter) on its state and clear it on their reset.

    Holders write the design inputs directly, then call specChanged() (any engine) or
    designFromAnalogSection() (first-order sections). Designs run on whichever thread changes the
    spec or retunes the holder, never while another thread ticks the filter; they neither
    allocate nor throw. Unusable inputs give the pass-through set (the filter passes its input). */
template <typename SampleType>
class ModernSVFilter : public core::SpecListener
{
    static_assert (std::is_same_v<SampleType, float>, "the state-variable filter is single precision");

public:
    explicit ModernSVFilter (std::shared_ptr<core::SpecWrapper> spec);

    /** Clears the states and redesigns from the current engine's inputs at the spec's rate. */
    void specChanged() override;

    /** Engine 3's design: the first-order section (b1 s + b0) / (a1 s + a0) from the first two
        places of analogSection, warp corrected with warpConstant. Clears the states only when
        the structure kind changes. */
    void designFromAnalogSection();

    /** Zeroes state and auxState (what holders do on their reset). */
    void clearState() noexcept;

    modern_filter_detail::SvfCoefficients coefficients = modern_filter_detail::SvfCoefficients::passThrough();
    modern_filter_detail::SvfCoefficientBank primaryBank = modern_filter_detail::SvfCoefficientBank::broadcast (coefficients);
    modern_filter_detail::SvfCoefficientBank secondaryBank = primaryBank;
    /** Per lane: s1, s2 (two-pole structures), s3, s4 (four-pole structure). */
    std::array<Float4, 4> state {};
    modern_filter_detail::SvfNonlinearSettings appliedNonlinear {};
    std::int32_t appliedNonlinearMode = 0;
    modern_filter_detail::SvfNonlinearConfig nonlinearConfig {};

    std::int32_t engine = SvfDesignEngine::responseType;
    std::int32_t responseType = modern_filter_detail::ResponseType::lowpass;
    float cutoffHz = 1000.0f;
    float q = 0.70710677f;
    float gainDb = 0.0f;
    float warpConstant = 0.15f;
    std::int32_t structureKind = modern_filter_detail::StructureKind::linearTpt;
    std::int32_t warpMode = modern_filter_detail::DesignMethod::warpCorrected;
    modern_filter_detail::AnalogSection analogSection {};
    modern_filter_detail::FilterDesignSpec designSpec {};
    std::array<float, 7> auxState {};

private:
    [[nodiscard]] double designRate() const noexcept;
    void install (const modern_filter_detail::SvfCoefficients& designed) noexcept;
    void followKindChange (std::int32_t previousKind) noexcept;
};

extern template class ModernSVFilter<float>;
} // namespace core::dsp
