/*
 * Converts blocks between two sample rates by running each channel through four parallel complex
 * one-pole sections that can be read at any instant between inputs. downsample fills the member
 * buffer and records the rate and count it used; upsample reads the buffer back with those two
 * values, so it belongs after the downsample of the same block. Both go through runKernel, which
 * folds inputs into the states, evaluates outputs from them and returns the phase that joins one
 * block to the next. specChanged sizes everything for the highest rate allowed, so setTargetRate
 * leaves the buffer and the filter history alone.
 */
#include "dsp/resampling/reverb/EllipticReducer.h"

#include "dsp/filters/SpecWrapper.h"
#include "runtime/core/SmoothedValue.h"

#include <algorithm>
#include <cmath>

namespace core
{
namespace
{
/** The buffer keeps this many samples beyond the largest block the clamp of the output rate
    allows, and the conversions never use them. */
constexpr int bufferMargin = 16;

/** The running output coefficient is recomputed exactly this often to bound its drift. */
constexpr int exactCoefficientInterval = 1024;

/** A complex number as two floats: std::complex's operator* guards against infinities with a
    library call per product, which the kernel cannot afford and does not need. */
struct Cf
{
    float re = 0.0f, im = 0.0f;
};

inline Cf operator* (Cf a, Cf b) noexcept
{
    return { a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re };
}

// e^(re + i im) as magnitude and angle. The arguments arrive in double, so a product of pole and
// time is formed in full precision and rounded once here.
Cf complexExp (double re, double im) noexcept
{
    const float magnitude = std::exp (static_cast<float> (re));
    const float angle = static_cast<float> (im);
    return { magnitude * std::cos (angle), magnitude * std::sin (angle) };
}

// The conjugate over the squared magnitude, so a must not be zero; 0.5i gives -2i. The kernel
// passes only exponentials, whose magnitude is above zero.
Cf inverse (Cf a) noexcept
{
    const float norm = a.re * a.re + a.im * a.im;
    return { a.re / norm, -a.im / norm };
}

/** The kernel for C channels (1 or 2) sharing one time base and one set of coefficients. */
template <int C>
EllipticReducer::KernelResult runKernel (EllipticReducer::PoleBankState* const* states,
                                         const float* const* in, int numIn, float* const* out,
                                         int maxOut, bool allowBeyond, double phase, double ratio) noexcept
{
    // Both early returns come before any state is written, so a refused call leaves the filter
    // history and the phase as they were.
    for (int c = 0; c < C; ++c)
        if (states[c] == nullptr || in[c] == nullptr || out[c] == nullptr)
            return { 0, phase };
    if (maxOut < 0)
        return { 0, phase };

    const int n = std::max (numIn, 0);
    const double rho = std::max (ratio, 1e-9);
    const double scale = 1.0 / std::max (rho, 1.0);

    // Scaled prototype: the cutoff drops by the ratio when decimating, stays when interpolating.
    std::array<double, 4> qRe {}, qIm {};
    std::array<Cf, 4> w {}, z {}, zInverse {}, perOutput {};
    for (int k = 0; k < 4; ++k)
    {
        qRe[k] = scale * static_cast<double> (EllipticReducer::prototypePoles[k].real());
        qIm[k] = scale * static_cast<double> (EllipticReducer::prototypePoles[k].imag());
        // The residues shrink with the poles to hold the gain: at 48 kHz to 20 kHz rho is 2.4, the
        // response lasts 2.4 times longer in input samples and must be 2.4 times lower. On the way
        // back rho is below 1 and scale stays 1.
        w[k] = { static_cast<float> (scale) * EllipticReducer::prototypeResidues[k].real(),
                 static_cast<float> (scale) * EllipticReducer::prototypeResidues[k].imag() };
        z[k] = complexExp (qRe[k], qIm[k]);
        zInverse[k] = inverse (z[k]);
        perOutput[k] = complexExp (qRe[k] * rho, qIm[k] * rho);
    }

    // The loops work on local copies of the states, which are written back once at the end.
    std::array<std::array<Cf, 4>, C> s {};
    for (int c = 0; c < C; ++c)
        for (int k = 0; k < 4; ++k)
            s[c][k] = { states[c]->sections[k].real(), states[c]->sections[k].imag() };

    // Advances each section by one input sample: the old state decays and turns by z, then the
    // real input is added. Inputs must be folded once each and in order.
    const auto fold = [&] (int index) noexcept {
        for (int c = 0; c < C; ++c)
        {
            const float x = in[c][index];
            for (int k = 0; k < 4; ++k)
            {
                auto folded = z[k] * s[c][k];
                folded.re += x;
                s[c][k] = folded;
            }
        }
    };

    // Index -1 is the final input of the previous block, which the states already contain.
    int last = -1; // the last input folded into the states
    int count = 0;
    std::array<Cf, 4> coefficient {};

    // A phase at or past n means the next output belongs to a later block. With phase 2.0 and n =
    // 1 nothing is produced, the input is still folded below, and the returned phase is 1.0.
    if ((allowBeyond || phase < static_cast<double> (n)) && maxOut > 0)
    {
        for (int j = 0;; ++j)
        {
            // From j every time, never accumulated, so the time base does not drift.
            const double tau = phase + static_cast<double> (j) * rho;
            int folded = 0;
            // Brings the states up to the newest input not later than tau. When the inputs run out
            // the loop stops at n - 1 and the offset may grow past 1, which gives the decaying
            // free response.
            while (tau - static_cast<double> (last) >= 1.0 && last < n - 1)
            {
                fold (++last);
                ++folded;
            }

            if (j % exactCoefficientInterval == 0)
            {
                // The time since the last folded input. With rho 2.4 and phase 0, output 1 lies at
                // 2.4, inputs 1 and 2 are folded, and the offset is 0.4.
                const double offset = tau - static_cast<double> (last);
                for (int k = 0; k < 4; ++k)
                    coefficient[k] = w[k] * complexExp (qRe[k] * offset, qIm[k] * offset);
            }
            else
            {
                // Steps the exponential instead of calling exp, cos and sin: the offset grows by
                // rho and drops by 1 for each input just folded, so the coefficient is multiplied
                // by e^(q rho) and by 1/z that many times.
                for (int k = 0; k < 4; ++k)
                {
                    auto value = coefficient[k] * perOutput[k];
                    for (int f = 0; f < folded; ++f)
                        value = value * zInverse[k];
                    coefficient[k] = value;
                }
            }

            for (int c = 0; c < C; ++c)
            {
                float y = 0.0f;
                for (int k = 0; k < 4; ++k)
                    y += coefficient[k].re * s[c][k].re - coefficient[k].im * s[c][k].im;
                out[c][j] = y;
            }

            count = j + 1;
            if (count >= maxOut)
                break;
            // Tests the time of the next output, not the current one, because an output at n or
            // later may depend on inputs of the next block.
            if (! allowBeyond && phase + static_cast<double> (count) * rho >= static_cast<double> (n))
                break;
        }
    }

    // The inputs after the last output still belong to the states.
    for (int i = last + 1; i < n; ++i)
        fold (i);

    for (int c = 0; c < C; ++c)
        for (int k = 0; k < 4; ++k)
            states[c]->sections[k] = { s[c][k].re, s[c][k].im };

    // Re-bases the time line on the next block's first input. Four inputs at rho 2.4 from phase 0
    // give outputs at 0 and 2.4; the next would be at 4.8, so 0.8 is returned.
    const double next = phase + static_cast<double> (count) * rho;
    return { count, next - static_cast<double> (n) };
}
} // namespace

EllipticReducer::EllipticReducer (std::shared_ptr<SpecWrapper> hostSpec)
    : SpecListener (std::move (hostSpec), "EllipticReducer")
{
    const int block = spec != nullptr ? spec->maxBlockSize : 1;
    const int channels = spec != nullptr ? spec->numChannels : 1;
    const double rate = spec != nullptr ? spec->sampleRate : 0.0;
    // The output spec must exist before specChanged runs, since updateOutputSpec dereferences it.
    outputSpec = std::make_shared<SpecWrapper> (block, channels, rate);
    EllipticReducer::specChanged();
}

EllipticReducer::~EllipticReducer() = default;

double EllipticReducer::hostRate() const noexcept
{
    return spec != nullptr ? spec->sampleRate : 0.0;
}

// The finite test comes first because a NaN would fail every comparison and pass through. At a 48
// kHz host, 50 gives 200 and 1e6 gives 768000.
double EllipticReducer::effectiveRate (double target, double host) noexcept
{
    const double upper = host > 1.0 ? 16.0 * host : 16.0;
    if (! std::isfinite (target))
        return std::min (upper, 20000.0);
    return target < 200.0 ? 200.0 : std::min (target, upper);
}

void EllipticReducer::specChanged()
{
    const int channels = std::max (1, spec != nullptr ? spec->numChannels : 1);
    const int block = std::max (1, spec != nullptr ? spec->maxBlockSize : 1);
    const double host = std::max (hostRate(), 1.0);
    const double upper = hostRate() > 1.0 ? 16.0 * hostRate() : 16.0;
    // Sizes for the highest rate rather than the current target, so a later setTargetRate needs no
    // reallocation. A block of 512 at 48 kHz gives 8192 + 2 + 16 = 8210 samples.
    const double largest = std::min (std::max (upper, 200.0), 16.0 * host);
    const int length = static_cast<int> (std::ceil (static_cast<double> (block) * largest / host)) + 2 + bufferMargin;

    buffer.setSize (channels, length, false, false, true);
    buffer.clear();
    downStates.resize (static_cast<std::size_t> (channels));
    upStates.resize (static_cast<std::size_t> (channels));
    updateOutputSpec();
    reset();
}

void EllipticReducer::updateOutputSpec()
{
    const int channels = std::max (1, spec != nullptr ? spec->numChannels : 1);
    const int block = std::max (1, spec != nullptr ? spec->maxBlockSize : 1);
    const double host = std::max (hostRate(), 1.0);
    const double rate = effectiveRate (targetRate, hostRate());
    // The block size the tank has to expect: 512 samples at 48 kHz become 213.3 at 20 kHz, rounded
    // up to 214, plus 2.
    int outputBlock = static_cast<int> (std::ceil (static_cast<double> (block) * rate / host)) + 2;
    if (outputBlock == 0)
        outputBlock = 1;
    outputSpec->prepare (outputBlock, channels, true, rate);
}

void EllipticReducer::reset() noexcept
{
    for (auto& state : downStates)
        state = {};
    for (auto& state : upStates)
        state = {};
    downPhase = 0.0;
    upPhase = 0.0;
    // A zero rate makes upsample return early until downsample has run again.
    lastRate = 0.0;
    lastCount = 0;
    buffer.clear();
}

void EllipticReducer::setTargetRate (double rate)
{
    // Compares and stores the limited rate, so a request for 100 after one for 50 changes nothing,
    // as both give 200. States and phases carry on, and the next downsample picks up the new rate.
    const double effective = effectiveRate (rate, hostRate());
    if (soda::SmoothedValue<double>::sameValue (effective, targetRate))
        return;
    targetRate = effective;
    updateOutputSpec();
}

int EllipticReducer::downsample (std::span<const float* const> input, int n) noexcept
{
    // specChanged gives the buffer and the state vectors the same channel count, so this limit
    // also bounds the state index.
    const int channels = std::min (buffer.getNumChannels(), static_cast<int> (input.size()));
    if (channels < 1)
    {
        lastCount = 0;
        return 0;
    }

    // Limited again because the stored target was limited against the host rate of its own time.
    const double rate = effectiveRate (targetRate, hostRate());
    const double ratio = std::max (hostRate(), 1.0) / rate;
    const int maxOut = buffer.getNumSamples() - bufferMargin;

    KernelResult result;
    if (channels >= 2)
    {
        result = resampleStereo (downStates[0], downStates[1], input[0], input[1], n,
                                 buffer.getWritePointer (0), downPhase, ratio, buffer.getWritePointer (1),
                                 maxOut, false);
        // The extra channels start from the same downPhase as the pair, so it may be updated only
        // after this loop. Their results can be dropped because count and phase do not depend on
        // the sample values.
        for (int c = 2; c < channels; ++c)
            (void) resampleMono (downStates[static_cast<std::size_t> (c)], input[static_cast<std::size_t> (c)], n,
                                 buffer.getWritePointer (c), maxOut, false, downPhase, ratio);
    }
    else
    {
        result = resampleMono (downStates[0], input[0], n, buffer.getWritePointer (0), maxOut, false, downPhase, ratio);
    }

    downPhase = result.phase;
    lastRate = rate;
    lastCount = result.count;
    return result.count;
}

void EllipticReducer::upsample (std::span<float* const> output, int n) noexcept
{
    // A block too short to yield an internal sample still advances the host-rate time line:
    // its outputs lie before the next internal sample, so the states already hold every input
    // they depend on. Skipping it would drop n samples of the tail and shift all later output.
    const int count = std::min (lastCount, buffer.getNumSamples() - bufferMargin);
    // Without a downsample since the last reset there is no rate to convert from, and the output
    // is left untouched.
    if (count < 0 || lastRate <= 0.0 || n <= 0)
        return;

    const int channels = std::min (buffer.getNumChannels(), static_cast<int> (output.size()));
    if (channels < 1)
        return;

    // Uses the rate the buffer was filled at, not the target, which may have changed since.
    const double ratio = std::max (lastRate, 1.0) / std::max (hostRate(), 1.0);
    KernelResult result;
    if (channels >= 2)
    {
        result = resampleStereo (upStates[0], upStates[1], buffer.getReadPointer (0), buffer.getReadPointer (1),
                                 count, output[0], upPhase, ratio, output[1], n, true);
        for (int c = 2; c < channels; ++c)
            (void) resampleMono (upStates[static_cast<std::size_t> (c)], buffer.getReadPointer (c), count,
                                 output[static_cast<std::size_t> (c)], n, true, upPhase, ratio);
    }
    else
    {
        result = resampleMono (upStates[0], buffer.getReadPointer (0), count, output[0], n, true, upPhase, ratio);
    }
    // May be negative: at 20 kHz to 48 kHz, 2 inputs and 4 outputs from phase 0 end at 1.667,
    // leaving -0.333, an instant between the old block's last input and the new block's first.
    upPhase = result.phase;
}

// One set of coefficients serves both channels. A null pointer for either one stops both, with
// count 0 and the phase unchanged.
EllipticReducer::KernelResult EllipticReducer::resampleStereo (PoleBankState& stateL, PoleBankState& stateR,
                                                               const float* inL, const float* inR, int numIn,
                                                               float* outL, double phase, double ratio,
                                                               float* outR, int maxOut, bool allowBeyond) noexcept
{
    PoleBankState* const states[] = { &stateL, &stateR };
    const float* const in[] = { inL, inR };
    float* const out[] = { outL, outR };
    return runKernel<2> (states, in, numIn, out, maxOut, allowBeyond, phase, ratio);
}

EllipticReducer::KernelResult EllipticReducer::resampleMono (PoleBankState& state, const float* in, int numIn,
                                                             float* out, int maxOut, bool allowBeyond,
                                                             double phase, double ratio) noexcept
{
    PoleBankState* const states[] = { &state };
    const float* const inputs[] = { in };
    float* const outputs[] = { out };
    return runKernel<1> (states, inputs, numIn, outputs, maxOut, allowBeyond, phase, ratio);
}
} // namespace core
