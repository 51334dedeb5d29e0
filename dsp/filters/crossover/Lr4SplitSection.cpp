/*
 * Makes a requested split frequency usable and fills the coefficients of the three sections from
 * one design request, changing only the response type between them.
 */
#include "dsp/filters/crossover/Lr4SplitSection.h"

#include "dsp/filters/design/FilterDesignSpec.h"
#include "dsp/filters/design/SectionDesigner.h"

#include <cmath>

namespace core::dsp
{
using namespace modern_filter_detail;

float lr4SplitFrequency (const float requestedHz) noexcept
{
    // Replaced before the floor is applied, since a NaN would fail the comparison below and come
    // out as 30 Hz.
    const float hz = std::isfinite (requestedHz) ? requestedHz : 1000.0f;
    return hz > 30.0f ? hz : 30.0f;
}

void designLr4Sections (Lr4SplitSections& sections, const float hz, const double sampleRate) noexcept
{
    FilterDesignSpec request {};
    request.family = PrototypeFamily::classicSecondOrder;
    request.method = DesignMethod::plainBilinear;
    request.q = 0.70710677f;
    request.warpConstant = 0.15f;
    request.frequencyHz = hz;

    for (std::size_t i = 0; i < sections.size(); ++i)
    {
        // Section 0 is requested as a lowpass, but the kernel also feeds its highpass output to
        // section 2.
        request.responseType = i < 2 ? ResponseType::lowpass : ResponseType::highpass;
        auto& section = sections[i];
        section.coefficients = designSections (request, nullptr, sampleRate);
        section.primaryBank = SvfCoefficientBank::broadcast (section.coefficients);
        section.secondaryBank = section.primaryBank;
    }
}
} // namespace core::dsp
