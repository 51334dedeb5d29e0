// The analysis request's checks, in their order, and its working-memory estimate.

#include "reference/analysis/BeatAnalysis.h"

#include "tests/reference/analysis/AnalysisTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace beat_analysis_validation_test
{

namespace
{
using se::bar::BeatBackend;
using se::bar::Options;
using se::inference::Error;
using se::inference::ErrorCode;

// One text covers the pointer, the frame and channel counts, the rate and the overflow of their
// product, so these rows cannot tell which of the conditions refused them.
const char* const pcmText = "Expected nonempty PCM, 1..64 channels and sample rate 1000..384000 Hz";
const char* const limitsText = "Analysis limits must be positive and finite";

// Validation reads no samples: one float stands for any request's PCM.
const float anyPcm[2] {};

// The defaults describe one second of stereo that passes every check, so a row states only what it
// changes. Because rows are filled by position, one that changes the options has to repeat the
// PCM, frames, channels and rate before them.
struct Request
{
    // Shown through SCOPED_TRACE, and so the only way to tell from a failure which row it belongs
    // to.
    const char* name;
    const float* pcm = anyPcm;
    std::uint64_t frames = 44100;
    std::uint64_t channels = 2;
    double rate = 44100.0;
    Options options {};
};

// Rows that pass leave out the code and the message; the loop does not read the defaults of these
// two.
struct Expectation
{
    Request request;
    bool passes;
    ErrorCode code = ErrorCode::invalidInput;
    const char* message = "";
};

// Builds changed default options inside an expression, so a table row can set one or two fields
// without a named variable.
Options with (const std::function<void (Options&)>& change)
{
    Options options;
    change (options);
    return options;
}

std::vector<Expectation> validationTable()
{
    // NaN compares false with everything, so a check written as rate < 1000 || rate > 384000 would
    // let it through. The NaN rows for the rate and the duration limit guard against that form.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Boundary rows come in pairs: 44100 frames at 44.1 kHz last exactly the permitted second,
    // 44101 are one too many. The 999 Hz row also has 999 frames, so its duration stays at one
    // second and only the rate is at fault. In the overflow row 2^63 frames times 2 channels wrap
    // to 0 in 64 bits. A budget of 100,000,000 is below the constant 114,560,896 bytes of any
    // estimate. The rows on order break two or more rules at once, and the error shows which check
    // came first.
    return {
        { { "section spec with empty PCM", nullptr, 0, 0, nan, with ([] (Options& o) { o.sectionSpec = "verse"; }) },
          false, ErrorCode::modelUnavailable, "Section inference is disabled in this build" },
        { { "section count", anyPcm, 44100, 2, 44100.0, with ([] (Options& o) { o.sectionCount = 1; }) },
          false, ErrorCode::modelUnavailable, "Section inference is disabled in this build" },
        { { "null PCM", nullptr }, false, ErrorCode::invalidInput, pcmText },
        { { "zero frames", anyPcm, 0 }, false, ErrorCode::invalidInput, pcmText },
        { { "zero channels", anyPcm, 44100, 0 }, false, ErrorCode::invalidInput, pcmText },
        { { "65 channels", anyPcm, 44100, 65 }, false, ErrorCode::invalidInput, pcmText },
        { { "64 channels", anyPcm, 44100, 64 }, true },
        { { "999 Hz", anyPcm, 999, 2, 999.0 }, false, ErrorCode::invalidInput, pcmText },
        { { "1000 Hz", anyPcm, 1000, 2, 1000.0 }, true },
        { { "384000 Hz", anyPcm, 384000, 2, 384000.0 }, true },
        { { "384000.0001 Hz", anyPcm, 384000, 2, 384000.0001 }, false, ErrorCode::invalidInput, pcmText },
        { { "NaN rate", anyPcm, 44100, 2, nan }, false, ErrorCode::invalidInput, pcmText },
        { { "infinite rate", anyPcm, 44100, 2, inf }, false, ErrorCode::invalidInput, pcmText },
        { { "frames x channels overflow", anyPcm, std::numeric_limits<std::uint64_t>::max() / 2 + 1, 2 },
          false, ErrorCode::invalidInput, pcmText },
        { { "zero duration limit", anyPcm, 44100, 2, 44100.0, with ([] (Options& o) { o.maxDurationSeconds = 0.0; }) },
          false, ErrorCode::invalidInput, limitsText },
        { { "negative duration limit", anyPcm, 44100, 2, 44100.0, with ([] (Options& o) { o.maxDurationSeconds = -1.0; }) },
          false, ErrorCode::invalidInput, limitsText },
        { { "infinite duration limit", anyPcm, 44100, 2, 44100.0, with ([inf] (Options& o) { o.maxDurationSeconds = inf; }) },
          false, ErrorCode::invalidInput, limitsText },
        { { "NaN duration limit", anyPcm, 44100, 2, 44100.0, with ([nan] (Options& o) { o.maxDurationSeconds = nan; }) },
          false, ErrorCode::invalidInput, limitsText },
        { { "zero budget", anyPcm, 44100, 2, 44100.0, with ([] (Options& o) { o.workingMemoryBudget = 0; }) },
          false, ErrorCode::invalidInput, limitsText },
        { { "backend 3", anyPcm, 44100, 2, 44100.0, with ([] (Options& o) { o.backend = static_cast<BeatBackend> (3); }) },
          false, ErrorCode::invalidInput, "Unknown beat inference backend" },
        { { "backend 7", anyPcm, 44100, 2, 44100.0, with ([] (Options& o) { o.backend = static_cast<BeatBackend> (7); }) },
          false, ErrorCode::invalidInput, "Unknown beat inference backend" },
        { { "backend 5", anyPcm, 44100, 2, 44100.0, with ([] (Options& o) { o.backend = BeatBackend::d3d12; }) }, true },
        { { "backend 6", anyPcm, 44100, 2, 44100.0, with ([] (Options& o) { o.backend = BeatBackend::cuda; }) }, true },
        { { "exactly the longest duration", anyPcm, 44100, 2, 44100.0, with ([] (Options& o) { o.maxDurationSeconds = 1.0; }) },
          true },
        { { "one frame beyond the longest duration", anyPcm, 44101, 2, 44100.0,
            with ([] (Options& o) { o.maxDurationSeconds = 1.0; }) },
          false, ErrorCode::resourceLimit, "Audio exceeds the configured maximum duration" },
        { { "over budget", anyPcm, 44100, 2, 44100.0, with ([] (Options& o) { o.workingMemoryBudget = 100000000; }) },
          false, ErrorCode::resourceLimit, "Analysis exceeds the configured working-memory budget" },
        // The section check comes first, the PCM check before the limits, the limits before the
        // backend and the backend before the duration.
        { { "section before PCM", nullptr, 0, 65, 1.0, with ([] (Options& o) { o.sectionCount = 2; o.workingMemoryBudget = 0; }) },
          false, ErrorCode::modelUnavailable, "Section inference is disabled in this build" },
        { { "PCM before limits", nullptr, 1, 2, 44100.0, with ([] (Options& o) { o.workingMemoryBudget = 0; }) },
          false, ErrorCode::invalidInput, pcmText },
        { { "limits before backend", anyPcm, 44100, 2, 44100.0,
            with ([] (Options& o) { o.workingMemoryBudget = 0; o.backend = static_cast<BeatBackend> (3); }) },
          false, ErrorCode::invalidInput, limitsText },
        { { "backend before duration", anyPcm, 441000, 2, 44100.0,
            with ([] (Options& o) { o.maxDurationSeconds = 1.0; o.backend = static_cast<BeatBackend> (3); }) },
          false, ErrorCode::invalidInput, "Unknown beat inference backend" },
        { { "duration before budget", anyPcm, 441000, 2, 44100.0,
            with ([] (Options& o) { o.maxDurationSeconds = 1.0; o.workingMemoryBudget = 1; }) },
          false, ErrorCode::resourceLimit, "Audio exceeds the configured maximum duration" },
    };
}

// Calls only the estimate, which performs the whole validation. Both the code and the text are
// compared, since several checks share the code invalidInput and differ only in their message.
TEST (BeatAnalysisValidation, ChecksEveryRequestInOrder)
{
    for (const auto& row : validationTable())
    {
        SCOPED_TRACE (row.request.name);
        const auto& r = row.request;
        if (row.passes)
        {
            EXPECT_NO_THROW ((void) se::bar::estimateAnalysisWorkingBytes (r.pcm, r.frames, r.channels, r.rate, r.options));
            // Rows that pass end here; the block below expects an exception.
            continue;
        }
        try
        {
            (void) se::bar::estimateAnalysisWorkingBytes (r.pcm, r.frames, r.channels, r.rate, r.options);
            // Not fatal, so the remaining rows are still checked after one wrong acceptance.
            ADD_FAILURE() << "accepted";
        }
        catch (const Error& e)
        {
            EXPECT_EQ (e.code, row.code);
            EXPECT_STREQ (e.what(), row.message);
        }
    }
}

// A limit of about 4.9e-324 is positive and finite, so the limits check has to accept it; a test
// for normal numbers would not. One frame lasts about 23 microseconds, which then exceeds it, and
// the code tells the two refusals apart.
TEST (BeatAnalysisValidation, AcceptsPositiveSubnormalDurationLimits)
{
    Options options;
    options.maxDurationSeconds = std::numeric_limits<double>::denorm_min();
    try
    {
        (void) se::bar::estimateAnalysisWorkingBytes (anyPcm, 1, 1, 44100.0, options);
        ADD_FAILURE() << "one frame is longer than the smallest duration limit";
    }
    catch (const Error& e)
    {
        EXPECT_EQ (e.code, ErrorCode::resourceLimit); // past the limits check, stopped by the duration
    }
}

// Three minutes of stereo at 44.1 kHz: R = 3,969,000 mono samples, N = 9001 feature frames,
// S = 7752 secondary frames, chunks of 1500 frames. The inference phase dominates:
// W + 520 N + 4 R + 114,560,896.
constexpr std::uint64_t threeMinutes = 180 * 44100;

// W on the CPU is 1500 x 65536 + 50,331,648 = 148,635,648 bytes. Adding 520 x 9001 = 4,680,520,
// then 4 x 3,969,000 = 15,876,000 and the constant part gives 283,753,064.
TEST (BeatAnalysisEstimate, ThreeMinutesOfStereoOnTheCpuBound)
{
    Options options;
    options.backend = BeatBackend::cpu;
    EXPECT_EQ (se::bar::estimateAnalysisWorkingBytes (anyPcm, threeMinutes, 2, 44100.0, options), 283753064u);
    options.backend = BeatBackend::automatic; // budgeted on the CPU bound before the choice
    EXPECT_EQ (se::bar::estimateAnalysisWorkingBytes (anyPcm, threeMinutes, 2, 44100.0, options), 283753064u);

    t2test::analysis::StubModel model; // no figure of its own: the CPU bound
    EXPECT_EQ (se::bar::estimateAnalysisWorkingBytes (anyPcm, threeMinutes, 2, 44100.0, options, &model), 283753064u);
    // The CPU bound plus 1000 bytes. The total rises by exactly 1000, so the model's figure
    // replaces W and is not added to it.
    model.workingBytes = 148635648 + 1000;
    EXPECT_EQ (se::bar::estimateAnalysisWorkingBytes (anyPcm, threeMinutes, 2, 44100.0, options, &model), 283754064u);
}

// Only W differs from the CPU case. The results are compared through plain arithmetic, so no GPU
// is needed for a Metal or CUDA request.
TEST (BeatAnalysisEstimate, ThreeMinutesOfStereoOnTheGpuBounds)
{
    Options options;
    options.backend = BeatBackend::metal;
    // This is 647,233,536 bytes more than on the CPU and still under the default budget of 1 GiB;
    // a larger estimate would throw instead of being returned.
    EXPECT_EQ (se::bar::estimateAnalysisWorkingBytes (anyPcm, threeMinutes, 2, 44100.0, options), 930986600u);
    // The GPU bound of the other platforms' backends: 1500 x 128 KiB + 192 MiB.
    options.backend = BeatBackend::cuda;
    // Takes the CPU's W out of the known total and puts the GPU bound in its place, which comes to
    // 533,052,008 bytes.
    EXPECT_EQ (se::bar::estimateAnalysisWorkingBytes (anyPcm, threeMinutes, 2, 44100.0, options),
               283753064u - 148635648u + 1500u * 131072u + 201326592u);

    // "GPU if available" budgets on Metal only where Metal is.
    options.backend = BeatBackend::gpuIfAvailable;
    {
        // Only the availability query is replaced, as an estimate builds no model. Each block ends
        // its layer before the next one is installed.
        se::bar::BeatBackendLayer layer;
        layer.metalAvailable = [] { return false; };
        t2test::analysis::ScopedBackendLayer scoped (layer);
        EXPECT_EQ (se::bar::estimateAnalysisWorkingBytes (anyPcm, threeMinutes, 2, 44100.0, options), 283753064u);
    }
    {
        se::bar::BeatBackendLayer layer;
        layer.metalAvailable = [] { return true; };
        t2test::analysis::ScopedBackendLayer scoped (layer);
        EXPECT_EQ (se::bar::estimateAnalysisWorkingBytes (anyPcm, threeMinutes, 2, 44100.0, options), 930986600u);
    }
}

// With a model this small the inference phase is no longer the largest, so the estimate has to be
// the maximum over the phases rather than the first one.
TEST (BeatAnalysisEstimate, TheSecondaryPhaseDominatesWhenTheModelNeedsLittle)
{
    // One second at 22,050 Hz, mono: R = 22050, N = 51, S = 44, chunk 63.
    Options options;
    options.backend = BeatBackend::cpu;
    t2test::analysis::StubModel model;
    // One byte leaves A at 1 + 26,520 + 88,200 = 114,721.
    model.workingBytes = 1;
    const std::uint64_t r = 22050, n = 51, s = 44;
    // A = 1 + 520 N + 4 R; B = 4 R + 1640 S + 8 N; C = 8 N + 616 S + 232 N; D = 328 N + 616 S.
    const std::uint64_t a = 1 + 520 * n + 4 * r, b = 4 * r + 1640 * s + 8 * n;
    // Guards the premise of the test. B is 88,200 + 72,160 + 408 = 160,768, above A and also above
    // C with 39,344 and D with 43,832. Should other coefficients let A win, the comparison below
    // would no longer say anything about the secondary phase.
    ASSERT_GT (b, a);
    EXPECT_EQ (se::bar::estimateAnalysisWorkingBytes (anyPcm, r, 1, 22050.0, options, &model), b + 114560896u);

}

// Rounding down would give 500 mono samples and an estimate 4 bytes smaller, so the exact
// comparison notices it.
TEST (BeatAnalysisEstimate, RoundsTheMonoLengthUp)
{
    // 1001 frames at 44.1 kHz are 500.5 mono samples: R = 501, N = 2, S = 1, chunk 14.
    Options options;
    options.backend = BeatBackend::cpu;
    options.useDbn = false;
    t2test::analysis::StubModel model;
    // Large enough for the inference phase to dominate, which leaves the term 4 R in the result as
    // the trace of the rounding. The expected total is 1,000,000 + 1040 + 2004 + 114,560,896 =
    // 115,563,940.
    model.workingBytes = 1000000;
    EXPECT_EQ (se::bar::estimateAnalysisWorkingBytes (anyPcm, 1001, 2, 44100.0, options, &model),
               1000000u + 520u * 2u + 4u * 501u + 114560896u);
}
} // namespace

namespace
{
// Checks a small matrix of 3 x 128 = 384 zeros and then three sizes that have to be refused as an
// Error, not as a std::length_error or std::bad_alloc from the vector.
TEST (AnalysisMatrix, IsZeroFilledAndRefusesSizesBeyondAddressableStorage)
{
    const auto matrix = se::bar::detail::zeroMatrix (3, 128);
    EXPECT_EQ (matrix.rows, 3u);
    EXPECT_EQ (matrix.cols, 128u);
    EXPECT_EQ (matrix.data, std::vector<float> (384, 0.0f));

    // The largest number of 4-byte floats whose size in bytes still fits 64 bits.
    constexpr std::uint64_t limit = (std::uint64_t { 1 } << 62) - 1;
    // The first pair is 2^55 x 128 = 2^62 elements, one beyond the limit, and the second reaches
    // the same count with a single column. In the third the product itself does not fit 64 bits,
    // so a check that multiplies first would be judging a wrapped number.
    for (const auto& [rows, cols] : { std::pair<std::uint64_t, std::uint64_t> { limit / 128 + 1, 128 },
                                      std::pair<std::uint64_t, std::uint64_t> { limit + 1, 1 },
                                      std::pair<std::uint64_t, std::uint64_t> { std::numeric_limits<std::uint64_t>::max(), 13 } })
    {
        try
        {
            (void) se::bar::detail::zeroMatrix (rows, cols);
            ADD_FAILURE() << rows << " x " << cols << " accepted";
        }
        catch (const Error& e)
        {
            EXPECT_EQ (e.code, ErrorCode::resourceLimit);
            EXPECT_STREQ (e.what(), "Feature matrix exceeds addressable storage");
        }
    }
}
} // namespace

} // namespace beat_analysis_validation_test
