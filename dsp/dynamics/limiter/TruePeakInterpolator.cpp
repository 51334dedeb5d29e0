#include "dsp/dynamics/limiter/TruePeakInterpolator.h"

#include <cmath>
#include <cstring>

namespace Brontal
{
namespace
{
// Eight output indices of one phase per step: the sums run over the taps in order in every lane,
// so the vector path and the scalar tail add in the same order.
using Float8 = float __attribute__ ((vector_size (32)));

constexpr TruePeakInterpolator::Table table { {
    { {
      0.010540465f, -0.003788334f, 0.004434662f, -0.0052722483f,
      0.005880723f, -0.0069155674f, 0.008212815f, -0.009261064f,
      0.010581912f, -0.011999767f, 0.013952637f, -0.015621954f,
      0.017847566f, -0.020080091f, 0.0233052f, -0.026578166f,
      0.030881114f, -0.03612767f, 0.042949982f, -0.052094255f,
      0.06502024f, -0.085529715f, 0.12264677f, -0.2132639f,
      0.78410655f, 0.47003767f, -0.17994499f, 0.11034265f,
      -0.078959376f, 0.060790807f, -0.04901748f, 0.04068775f,
      -0.034371432f, 0.029511549f, -0.025314163f, 0.022295263f,
      -0.019240662f, 0.016911022f, -0.014619349f, 0.013075675f,
      -0.011405897f, 0.010010201f, -0.008611041f, 0.0077189473f,
      -0.0067844223f, 0.005652387f, -0.004909863f, 0.0041641896f,
      -0.0118473405f,
    } },
    { {
      0.004427111f, -0.0015553589f, 0.00184663f, -0.0022373172f,
      0.002475303f, -0.0028745823f, 0.003430183f, -0.003917496f,
      0.004463056f, -0.005030115f, 0.00585488f, -0.006615116f,
      0.007560243f, -0.00848744f, 0.009860754f, -0.011326082f,
      0.01320425f, -0.015477036f, 0.018481178f, -0.022636622f,
      0.028584465f, -0.038253788f, 0.056742035f, -0.10796923f,
      0.97441536f, 0.13906515f, -0.064635076f, 0.041731257f,
      -0.030573687f, 0.023877166f, -0.01947218f, 0.016251832f,
      -0.013765269f, 0.011865792f, -0.010248678f, 0.009042273f,
      -0.007785522f, 0.006847369f, -0.0059702517f, 0.0053477776f,
      -0.00463838f, 0.004059303f, -0.0035349126f, 0.0031831728f,
      -0.0027682867f, 0.0022852118f, -0.002022719f, 0.0017366183f,
      -0.004843201f,
    } },
    { {
      -0.0044692284f, 0.0015737244f, -0.0018667398f, 0.0022604372f,
      -0.0025042873f, 0.002915003f, -0.0034766255f, 0.0039727446f,
      -0.004528976f, 0.0051176515f, -0.0059580016f, 0.0067411955f,
      -0.007713322f, 0.008686545f, -0.010109806f, 0.011644656f,
      -0.013618212f, 0.016043007f, -0.019269455f, 0.023796868f,
      -0.030424872f, 0.041585673f, -0.06432503f, 0.13884678f,
      0.97464144f, -0.108187534f, 0.05705214f, -0.038399342f,
      0.02873336f, -0.022716787f, 0.018684013f, -0.015685737f,
      0.013351429f, -0.0115470495f, 0.009999757f, -0.00884303f,
      0.0076326593f, -0.0067211553f, 0.005867267f, -0.0052600396f,
      0.0045727217f, -0.004003798f, 0.0034886948f, -0.0031424826f,
      0.0027395703f, -0.0022619013f, 0.0020028057f, -0.0017179529f,
      0.0048012305f,
    } },
    { {
      -0.010843501f, 0.0039247186f, -0.0045813755f, 0.005436477f,
      -0.0060895286f, 0.0072115078f, -0.008551078f, 0.00965846f,
      -0.0110578975f, 0.01263678f, -0.014702547f, 0.016533429f,
      -0.018955147f, 0.021525923f, -0.02511457f, 0.028887719f,
      -0.03388313f, 0.04023948f, -0.048683796f, 0.060540613f,
      -0.07845523f, 0.11000806f, -0.17936407f, 0.4694891f,
      0.7848016f, -0.21381201f, 0.12322808f, -0.08586413f,
      0.06552496f, -0.052343443f, 0.043284453f, -0.036575086f,
      0.031370312f, -0.027200755f, 0.023505708f, -0.02084848f,
      0.018134655f, -0.015998565f, 0.013870396f, -0.01243724f,
      0.010931804f, -0.00961096f, 0.008274361f, -0.0074210893f,
      0.006577555f, -0.005486793f, 0.0047645355f, -0.004025661f,
      0.011545364f,
    } },
} };

Float8 load8 (const float* source) noexcept
{
    Float8 v;
    std::memcpy (&v, source, sizeof (v));
    return v;
}
} // namespace

const TruePeakInterpolator::Table& TruePeakInterpolator::coefficients() noexcept
{
    return table;
}

void TruePeakInterpolator::upsample (const float* source, int count, float* out) noexcept
{
    const auto& c0 = table[0];
    const auto& c1 = table[1];
    const auto& c2 = table[2];
    const auto& c3 = table[3];

    int i = historyLength;
    for (; i + 8 <= count; i += 8)
    {
        Float8 a0 {}, a1 {}, a2 {}, a3 {};
        const float* x = source + i - historyLength;
        for (int t = 0; t < numTaps; ++t)
        {
            const Float8 v = load8 (x + t);
            a0 += v * c0[static_cast<std::size_t> (t)];
            a1 += v * c1[static_cast<std::size_t> (t)];
            a2 += v * c2[static_cast<std::size_t> (t)];
            a3 += v * c3[static_cast<std::size_t> (t)];
        }
        float* o = out + 4 * i;
        for (int j = 0; j < 8; ++j)
        {
            o[4 * j] = a0[j];
            o[4 * j + 1] = a1[j];
            o[4 * j + 2] = a2[j];
            o[4 * j + 3] = a3[j];
        }
    }
    for (; i < count; ++i)
    {
        float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
        const float* x = source + i - historyLength;
        for (int t = 0; t < numTaps; ++t)
        {
            const float v = x[t];
            a0 += v * c0[static_cast<std::size_t> (t)];
            a1 += v * c1[static_cast<std::size_t> (t)];
            a2 += v * c2[static_cast<std::size_t> (t)];
            a3 += v * c3[static_cast<std::size_t> (t)];
        }
        float* o = out + 4 * i;
        o[0] = a0;
        o[1] = a1;
        o[2] = a2;
        o[3] = a3;
    }
}

float TruePeakInterpolator::largestMagnitude (const float* values, int count) noexcept
{
    Float8 best {};
    int i = 0;
    for (; i + 8 <= count; i += 8)
    {
        const Float8 v = load8 (values + i);
        const Float8 magnitude = v < 0.0f ? -v : v;
        best = magnitude > best ? magnitude : best;
    }
    float result = 0.0f;
    for (int j = 0; j < 8; ++j)
        result = best[j] > result ? best[j] : result;
    for (; i < count; ++i)
    {
        const float magnitude = std::fabs (values[i]);
        result = magnitude > result ? magnitude : result;
    }
    return result;
}

bool TruePeakInterpolator::isLocalMaximum (const float* values, int first, int end, int entry) noexcept
{
    const float magnitude = std::fabs (values[entry]);
    const int earlier = earlierEntry (entry);
    const int later = laterEntry (entry);
    const float before = earlier >= first && earlier < end ? std::fabs (values[earlier]) : 0.0f;
    const float after = later >= first && later < end ? std::fabs (values[later]) : 0.0f;
    return magnitude >= before && magnitude >= after;
}
} // namespace Brontal
