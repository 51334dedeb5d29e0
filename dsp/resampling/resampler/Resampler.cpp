/*
 * Picks a converter once, from the ratio of the two rates, and from then on forwards calls to it.
 * The choice is made in Pimpl's constructor and stored as the active alternative of a variant,
 * which the Resampler methods reach through std::visit or std::get_if. The variant sits behind a
 * shared pointer, so a call on one copy of a Resampler changes the history that its other copies
 * see.
 */
#include "dsp/resampling/resampler/Resampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace r8brain
{
namespace
{
// Merges several lambdas into one callable, so that std::visit picks a handler by the converter's
// type. A handler naming PassThrough wins over the generic one because overload resolution prefers
// a non-template on an equal match.
template <typename... Handlers>
struct Overloaded : Handlers...
{
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded (Handlers...) -> Overloaded<Handlers...>;

void checkRates (double sourceRate, double destinationRate)
{
    if (! (std::isfinite (sourceRate) && std::isfinite (destinationRate) && sourceRate > 0.0 && destinationRate > 0.0))
        throw std::invalid_argument ("Resampler rates must be positive and finite");
}
} // namespace

// Compares exactly, without a tolerance: scaling by a power of two only shifts the exponent, so
// 44100 to 176400 matches at k = 2 and returns 2, the reverse returns -2, and 48000 to 44100 falls
// through to 0.
int Resampler::powerOfTwoRatio (double sourceRate, double destinationRate) noexcept
{
    for (int k = 1; k <= 8; ++k)
    {
        const double factor = std::ldexp (1.0, k);
        if (destinationRate == sourceRate * factor)
            return k;
        if (sourceRate == destinationRate * factor)
            return -k;
    }
    return 0;
}

// An exception from either emplace leaves through this constructor, so no Resampler ever holds a
// variant without a value and the noexcept visits below cannot throw for that reason.
Pimpl::Pimpl (int maxInLen, double sourceRate, double destinationRate, double transitionBandPercent, double attenuationDb)
{
    checkRates (sourceRate, destinationRate);
    if (sourceRate == destinationRate)
        return; // the pass-through the variant starts with

    // The converters are built in place because SoxrResampler can be neither copied nor moved. The
    // cascade takes direction and stage exponent apart: k = -3 becomes false and 3.
    if (const int k = Resampler::powerOfTwoRatio (sourceRate, destinationRate); k != 0)
        converter.emplace<core::dsp::resampling::HalfBandCascadeResampler> (k > 0, k > 0 ? k : -k, maxInLen,
                                                                            transitionBandPercent, attenuationDb);
    else
        converter.emplace<core::dsp::resampling::SoxrResampler> (sourceRate, destinationRate, maxInLen,
                                                                 transitionBandPercent, attenuationDb);
}

Resampler::Resampler (int maxInputLength, double source, double destination, double transitionBandPercent, double attenuationDb)
    : pimpl (std::make_shared<Pimpl> (maxInputLength, source, destination, transitionBandPercent, attenuationDb)),
      sourceRate (source),
      destinationRate (destination),
      maxInLen (std::max (1, maxInputLength))
{
    // The cascade's own limit replaces the requested one, so callers must read getMaxInLen() back
    // instead of relying on what they passed in.
    if (const auto* cascade = std::get_if<core::dsp::resampling::HalfBandCascadeResampler> (&pimpl->converter))
        maxInLen = cascade->getMaxInLen();
}

int Resampler::process (const double* input, int length, const double*& output) noexcept
{
    return std::visit (Overloaded {
                           [&] (Pimpl::PassThrough&) {
                               // No copy is made: the output is the caller's own buffer and lives
                               // only as long as that does.
                               output = input;
                               return length > 0 ? length : 0;
                           },
                           [&] (auto& converter) { return converter.process (input, length, output); },
                       },
                       pimpl->converter);
}

void Resampler::clear() noexcept
{
    std::visit (Overloaded {
                    [] (Pimpl::PassThrough&) {},
                    [] (auto& converter) { converter.clear(); },
                },
                pimpl->converter);
}

int Resampler::getMaxOutLen (int maxInLen) const noexcept
{
    return std::visit (Overloaded {
                           [&] (const Pimpl::PassThrough&) { return maxInLen > 0 ? maxInLen : 0; },
                           [&] (const auto& converter) { return converter.getMaxOutLen (maxInLen); },
                       },
                       pimpl->converter);
}

int Resampler::getInLenBeforeOutStart() const noexcept
{
    if (const auto* soxr = std::get_if<core::dsp::resampling::SoxrResampler> (&pimpl->converter))
        return soxr->getInLenBeforeOutStart();
    return 0;
}

bool Resampler::hasFixedLatency() const noexcept
{
    return ! std::holds_alternative<core::dsp::resampling::SoxrResampler> (pimpl->converter);
}

double Resampler::getLatencyInInputSamples() const noexcept
{
    if (const auto* cascade = std::get_if<core::dsp::resampling::HalfBandCascadeResampler> (&pimpl->converter))
        return cascade->getLatencyInInputSamples();
    return 0.0;
}

double Resampler::getLatencyInOutputSamples() const noexcept
{
    if (const auto* cascade = std::get_if<core::dsp::resampling::HalfBandCascadeResampler> (&pimpl->converter))
        return cascade->getLatencyInOutputSamples();
    return 0.0;
}
} // namespace r8brain
