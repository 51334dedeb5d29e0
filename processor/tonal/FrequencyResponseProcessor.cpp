/*
 * Turns the tone settings of a request into 512 points of magnitude and phase, on a thread of its
 * own. run() copies the newest request and hands it to computeCurve. That first brings the cached
 * static curve up to date, by sending an impulse through private filters and transforming it, and
 * then lets analyticPass add the DC filter, dynamic bands and crossover gains by formula. The
 * static step has to come first, because it fills the cached arrays and sets the second
 * crossover's edges, which the analytic step reads. Finished curves leave through the curve
 * exchange.
 */
#include "processor/tonal/FrequencyResponseProcessor.h"

#include "chain/ToneStages.h"
#include "runtime/core/LinearRampGain.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Tessel2
{
namespace
{
    constexpr double pi = std::numbers::pi;
    using cd = std::complex<double>;

    double positiveRate (const double fs) noexcept { return fs > 0.0 && std::isfinite (fs) ? fs : 44100.0; }

    bool sameTape (const TapeEqBank::Parameters& a, const TapeEqBank::Parameters& b) noexcept
    {
        return soda::isSameRampTarget (a.style, b.style) && soda::isSameRampTarget (a.amount, b.amount) && a.enabled == b.enabled
               && a.highLoss == b.highLoss && a.rampChanges == b.rampChanges;
    }

    /** The coefficient pair (p1, p2) of the matched section at x with shape constant c. */
    std::pair<double, double> matchedPair (const double x, const double c) noexcept
    {
        constexpr double v = 2.0 * pi * pi / 3.0;
        const double s = std::sqrt (std::max (0.0, x * x + 2.0 * x * v * c + v * v));
        const double t = std::sqrt (std::max (0.0, x * c + v + s));
        const double d = pi * pi + pi * std::numbers::sqrt2 * t + s;
        return { (2.0 * pi * pi - 2.0 * s) / d, (pi * pi - pi * std::numbers::sqrt2 * t + s) / d };
    }

    /** A dynamic band's matched bell at z, normalised to unity gain at DC. */
    cd dynamicBand (const double fs, const double frequency, const double q, const double gainDb, const cd z) noexcept
    {
        // Frequency and Q are floored so that neither division can hit zero. p is the square root
        // of the linear gain, about 1.41 for +6 dB; it divides m for the denominator and
        // multiplies it for the numerator. At 0 dB p is 1, both pairs come out equal and the
        // band's response is 1.
        const double k = fs / std::max (frequency, 1e-6);
        const double m = 0.5 / std::max (q, 1e-6);
        const double p = std::sqrt (std::max (std::pow (10.0, gainDb / 20.0), 1e-12));
        const auto [a1, a2] = matchedPair (k * k, 2.0 * (m / std::max (p, 1e-9)) * (m / std::max (p, 1e-9)) - 1.0);
        const auto [b1, b2] = matchedPair (k * k, 2.0 * (m * p) * (m * p) - 1.0);
        const cd den = 1.0 + a1 * z + a2 * z * z;
        if (std::abs (den) <= 1e-20)
            return 0.0;
        return (1.0 + a1 + a2) / std::max (1e-9, 1.0 + b1 + b2) * (1.0 + b1 * z + b2 * z * z) / den;
    }
} // namespace

bool Processor::FrequencyResponseProcessor::CurveSettings::approximatelyEquals (const CurveSettings& other) const noexcept
{
    return SarkkaToneFilters::ToneSettings::sameValues (tone, other.tone) && sameTape (tape, other.tape)
           && soda::isSameRampTarget (cleanGainDb, other.cleanGainDb) && dcFilter == other.dcFilter && bypass == other.bypass
           && sixBandTone == other.sixBandTone && std::abs (chainSampleRate - other.chainSampleRate) <= 0.5;
}

double Processor::FrequencyResponseProcessor::gridFrequency (const int j) noexcept
{
    return 5.0 * std::pow (4000.0, static_cast<double> (j) / 511.0);
}

float Processor::FrequencyResponseProcessor::phaseY (const double radians) noexcept
{
    // remainder wraps the angle into -pi to pi, so a sum of several phases can be passed as it is.
    // An angle of pi/2 gives 0.25 and one of -pi/2 gives 0.75.
    const double r = std::remainder (radians, 2.0 * pi);
    return static_cast<float> ((pi - r) / (2.0 * pi));
}

Processor::FrequencyResponseProcessor::FrequencyResponseProcessor (std::function<bool()> telemetryWanted)
    : soda::Thread ("Tessel2 tonal response"),
      isTelemetryWanted (std::move (telemetryWanted)),
      monoSpec (std::make_shared<core::SpecWrapper> (fftSize, 1, 44100.0)),
      stereoSpec (std::make_shared<core::SpecWrapper> (1, 2, 44100.0)),
      tapeEq (monoSpec),
      cleanBand (monoSpec),
      crossoverA (stereoSpec, 225.0f, 2500.0f),
      crossoverB (stereoSpec, 1163.6364f, 8800.0f),
      impulse (static_cast<std::size_t> (fftSize), 0.0f),
      fft (RealFFT::create (fftOrder)),
      fftWork (static_cast<std::size_t> (2 * fftSize), 0.0f),
      toneState (std::make_unique<SarkkaToneFilters::SarkkaProcessState>())
{
    start (true);
}

Processor::FrequencyResponseProcessor::~FrequencyResponseProcessor()
{
    stop();
}

void Processor::FrequencyResponseProcessor::run()
{
    while (! threadShouldExit())
    {
        // The wait ends on wake() or on its timeout. The timeout lets a request that was held back
        // while telemetry was not wanted be found again without another wake().
        wait (100);
        if (threadShouldExit())
            break;

        try
        {
            // Loops until the newest request is the one already answered, so a request published
            // during a long computation is taken at once.
            for (;;)
            {
                if (! requests.hasEverPublished())
                    break;
                const Request* newest = requests.read();
                if (newest == nullptr)
                    break;
                const Request request = *newest;
                if (request.revision == lastRevision)
                    break;
                if (isTelemetryWanted && ! isTelemetryWanted())
                    break; // taken again once telemetry is wanted: the revision is not recorded

                Curve& curve = curves.writeSlot();
                computeCurve (request, curve);
                if (! isTelemetryWanted || isTelemetryWanted())
                    curves.publish();
                lastRevision = request.revision;
            }
        }
        catch (const std::exception& e)
        {
            // A failure leaves lastRevision unchanged, so the same request is tried again after
            // the next wait; the flag limits such repeats to one log line.
            static std::atomic<bool> logged { false };
            if (! logged.exchange (true))
                juce::Logger::writeToLog (juce::String ("Tonal response computation failed: ") + e.what());
        }
        catch (...)
        {
            static std::atomic<bool> logged { false };
            if (! logged.exchange (true))
                juce::Logger::writeToLog ("Tonal response computation failed.");
        }
    }
}

void Processor::FrequencyResponseProcessor::computeCurve (const Request& request, Curve& curve)
{
    // A request that changes just crossover gains or dynamic bands passes this test and skips the
    // impulse and the FFT. cacheValid covers the first request, when the cached settings are still
    // defaults and could match by chance.
    if (! (cacheValid && request.settings.approximatelyEquals (cachedSettings) && std::abs (request.sampleRate - cachedSampleRate) <= 0.5))
    {
        computeStaticCurve (request);
        cachedSettings = request.settings;
        cachedSampleRate = request.sampleRate;
        cacheValid = true;
    }
    curve = Curve {};
    curve.revision = request.revision;
    curve.active = request.active;
    curve.valid = true;
    analyticPass (request, curve);
}

void Processor::FrequencyResponseProcessor::computeStaticCurve (const Request& request)
{
    staticCurveCount.fetch_add (1, std::memory_order_acq_rel);
    const double fs = positiveRate (request.sampleRate);
    monoSpec->prepare (fftSize, 1, false, fs);
    stereoSpec->prepare (1, 2, false, fs);

    // The second crossover follows the Mid frequency.
    const float mid = std::clamp (std::isnan (request.settings.tone.midFrequencyHz) ? 800.0f : request.settings.tone.midFrequencyHz, 800.0f, 10000.0f);
    // The edges lie a factor of 2.75 either side of Mid: 3200 Hz gives about 1164 and 8800 Hz. The
    // upper edge is held below half the rate, so at 44100 Hz a Mid of 10000 Hz gives about 3636
    // and 22006 Hz, and the factor 1.001 keeps the two edges apart.
    const float r = static_cast<float> (std::max (fs, 24000.0));
    const float lowSplit = std::clamp (mid / 2.75f, 1.0f, std::max (1.0f, 0.499f * r / 1.001f));
    const float highSplit = std::min (std::max (2.75f * mid, 1.001f * lowSplit), 0.499f * r);
    crossoverB.setEdges (lowSplit, highSplit);
    crossoverB.updateCoefficients();
    crossoverB.reset();

    sampleRate = fs;
    tapeEq.prepare (sampleRate);
    cleanBand.reset();

    // The filters work in place, so the buffer still holds the previous response and must become a
    // unit impulse again.
    std::fill (impulse.begin(), impulse.end(), 0.0f);
    impulse[0] = 1.0f;
    float* channel[] { impulse.data() };
    core::dsp::DspBuffer view (channel, 1, fftSize);

    int delay = 0;
    const auto& settings = request.settings;
    if (! settings.bypass)
    {
        if (settings.sixBandTone)
        {
            auto spec = std::make_shared<core::SpecWrapper> (fftSize, 1, sampleRate);
            using Bands = std::array<ToneBand, SarkkaToneFilters::toneBandCount>;
            const std::unique_ptr<Bands> bands (new Bands { ToneBand (spec), ToneBand (spec), ToneBand (spec),
                                                            ToneBand (spec), ToneBand (spec), ToneBand (spec) });
            SarkkaToneFilters::configureToneBands (*bands, settings.tone, sampleRate, SarkkaToneFilters::topShelfFrequency (sampleRate));
            for (auto& band : *bands)
                band.process (view);
        }
        else
        {
            // Works on a copy, so the limits stay out of the request. At 44100 Hz Mid is held to
            // 20 to 19845 Hz; the upper limit is itself kept at 20 or more, because std::clamp
            // needs its bounds in order.
            auto tone = settings.tone;
            tone.midFrequencyHz = std::clamp (tone.midFrequencyHz, 20.0f, std::max (20.0f, static_cast<float> (0.45 * sampleRate)));
            tone.aura = std::clamp (tone.aura, 0.0f, 1.0f);
            SarkkaToneFilters::SarkkaSystem system;
            SarkkaToneFilters::fitToneSections (system, tone, 2, sampleRate);
            SarkkaToneFilters::clearProcessState (*toneState);
            SarkkaToneFilters::processSections (*toneState, view, system);
            delay = stateSpaceDelay;
        }

        cleanBand.updateSettings (ToneStages::cleanSnapshot (-settings.cleanGainDb), fs);
        cleanBand.process (view);
        tapeEq.process (view, settings.tape);
    }

    std::fill (fftWork.begin(), fftWork.end(), 0.0f);
    std::copy (impulse.begin(), impulse.end(), fftWork.begin());
    fft->forwardTransform (fftWork.data(), true);

    for (int j = 0; j < pointCount; ++j)
    {
        // The constants are ln 4000 and ln 5, so this is gridFrequency in single precision. Points
        // above half the sample rate take the value found there.
        const float fj = std::exp (8.294049f * static_cast<float> (j) / 511.0f + 1.609438f);
        const float f = std::min (fj, static_cast<float> (sampleRate / 2.0));
        const double b = static_cast<double> (fftSize) * static_cast<double> (f) / sampleRate;
        const int fl = static_cast<int> (std::floor (b));
        // The response is interpolated between two neighbouring bins as a complex number. At 48000
        // Hz, 1000 Hz falls on bin 341.33, a third of the way from bin 341 to 342. At half the
        // rate both indices become 8192, so nothing past that bin is read.
        const int i0 = std::clamp (fl, 0, fftSize / 2);
        const int i1 = std::min (std::max (fl, 0), fftSize / 2 - 1) + 1;
        const cd x0 (fftWork[static_cast<std::size_t> (2 * i0)], fftWork[static_cast<std::size_t> (2 * i0 + 1)]);
        const cd x1 (fftWork[static_cast<std::size_t> (2 * i1)], fftWork[static_cast<std::size_t> (2 * i1 + 1)]);
        const cd x = x0 + (x1 - x0) * (b - static_cast<double> (i0));
        const double magnitude = std::abs (x);
        cachedDb[static_cast<std::size_t> (j)] = static_cast<float> (std::clamp (20.0 * std::log10 (std::max (magnitude, 1e-9)), -48.0, 48.0));
        // Below -96 dB the point is marked as having no phase. Otherwise the tone sections' delay
        // of 11 samples is taken out: for 1000 Hz at 44100 Hz that adds back about 1.57 radians.
        if (20.0 * std::log10 (std::max (magnitude, 1e-12)) >= -96.0)
            cachedPhaseY[static_cast<std::size_t> (j)] =
                phaseY (std::atan2 (x.imag(), x.real()) + 2.0 * pi * static_cast<double> (f) * delay / sampleRate);
        else
            cachedPhaseY[static_cast<std::size_t> (j)] = 2.0f;
    }
}

void Processor::FrequencyResponseProcessor::analyticPass (const Request& request, Curve& curve) const noexcept
{
    const double fs = request.sampleRate;
    const auto& settings = request.settings;
    for (int j = 0; j < pointCount; ++j)
    {
        const auto p = static_cast<std::size_t> (j);
        if (! request.active)
        {
            curve.db[p] = 0.0f;
            curve.phaseY[p] = 0.5f;
            continue;
        }
        const double f = gridFrequency (j);
        double e = cachedDb[p];
        const double y = cachedPhaseY[p];
        // Inverts phaseY, so 0.25 becomes pi/2 again; the marker 2 lies outside 0 to 1 and counts
        // as zero phase.
        const double p0 = y >= 0.0 && y <= 1.0 ? pi - 2.0 * pi * y : 0.0;
        const cd z = std::polar (1.0, -2.0 * pi * f / fs);

        cd hdc = 1.0;
        if (settings.dcFilter)
        {
            // This filter is evaluated at the chain's own rate, which may differ from the
            // request's; at 44100 Hz c is about 0.999747. The numerator is zero at DC and the pole
            // lies just inside the unit circle, so the lowest points are pulled down most.
            const double r = settings.chainSampleRate > 0.0 ? settings.chainSampleRate : fs;
            const double c = static_cast<float> (1.0 + 1.0 / (-0.08956916099773243 * r));
            const cd u = std::polar (1.0, -2.0 * pi * f / r);
            hdc = (1.0 - u) / (1.0 - c * u);
            e += 20.0 * std::log10 (std::max (std::abs (hdc), 1e-12));
        }

        cd hdyn = 1.0;
        if (request.dynamicEqOn)
        {
            for (int b = 0; b < maximumDynamicBands; ++b)
            {
                const auto i = static_cast<std::size_t> (b);
                const float bf = request.bandFrequencyHz[i], bg = request.bandGainDb[i], bq = request.bandQ[i];
                // One value that is not finite would spread through the product into the whole
                // point, so such a band is left out.
                if (request.bandEnabled[i] && std::isfinite (bf) && std::isfinite (bg) && std::isfinite (bq))
                    hdyn *= dynamicBand (fs, bf, bq, bg, z);
            }
            e += 20.0 * std::log10 (std::max (std::abs (hdyn), 1e-12));
        }

        cd hx = 1.0;
        if (! request.crossoverAOn && ! request.crossoverBOn)
        {
            curve.db[p] = static_cast<float> (std::clamp (e, -48.0, 48.0));
        }
        else
        {
            const double w = std::clamp (static_cast<double> (request.mixA), 0.0, 1.0);
            std::array<cd, 2> h {};
            // A gain array holds three pairs, one pair per band with one value per channel, so k,
            // 2 + k and 4 + k belong to channel k.
            for (std::size_t k = 0; k < 2; ++k)
            {
                cd ha = 1.0, hb = 1.0;
                if (request.crossoverAOn)
                    ha = (1.0 - w) + w * crossoverA.frequencyResponse (f, request.gainsA[k], request.gainsA[2 + k], request.gainsA[4 + k]);
                if (request.crossoverBOn)
                    hb = crossoverB.frequencyResponse (f, request.gainsB[k], request.gainsB[2 + k], request.gainsB[4 + k]);
                h[k] = ha * hb;
            }
            // The level uses the mean power and the phase uses the mean of the complex responses,
            // so channels of opposite phase do not cancel in the level. Responses of 1 and 0.5
            // give a power of 0.625, about -2 dB.
            const double power = (std::norm (h[0]) + std::norm (h[1])) / 2.0;
            curve.db[p] = static_cast<float> (std::clamp (e + 10.0 * std::log10 (std::max (power, 1e-24)), -48.0, 48.0));
            hx = (h[0] + h[1]) / 2.0;
        }
        curve.phaseY[p] = phaseY (p0 + std::arg (hdc) + std::arg (hdyn) + std::arg (hx));
    }
}
} // namespace Tessel2
