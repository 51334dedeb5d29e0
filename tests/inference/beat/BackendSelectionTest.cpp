// The backend selection's process-wide automatic choice with its environment override, the
// input check and the GPU working-memory bounds. Nothing here maps the weight file. Each test
// runs in a process of its own (CTest), so every case sees a fresh automatic choice.

#include "inference/backends/BackendSelection.h"
#include "inference/backends/BackendTestHooks.h"
#include "inference/beat/MetalBeatThisModel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <ostream>
#include <thread>
#include <string>
#include <vector>

namespace backend_selection_test
{

using se::analysis::automaticBeatBackend;
using se::analysis::detail::Backend;
using se::analysis::detail::Model;
using se::bar::BeatBackend;
using se::inference::Error;
using se::inference::ErrorCode;

namespace
{
// An absent value removes the variable, which is a different case from setting it to an empty
// string. The tests call this before they start any thread, since changing the environment while
// another thread reads it is a data race.
void setBackendVariable (const std::optional<std::string>& value)
{
    if (value)
        ::setenv ("SE_INFERENCE_BACKEND", value->c_str(), 1);
    else
        ::unsetenv ("SE_INFERENCE_BACKEND");
}

// One row of the table: the state of the environment and of the probe before the first reading,
// and the choice that must follow.
struct AutomaticCase
{
    std::optional<std::string> variable;
    bool metalReported;
    BeatBackend expected;
};

// GoogleTest finds this through the argument's namespace. The quotes make a leading or trailing
// space visible in a failure message.
void PrintTo (const AutomaticCase& c, std::ostream* out)
{
    *out << "SE_INFERENCE_BACKEND " << (c.variable ? "\"" + *c.variable + "\"" : std::string ("unset"))
         << (c.metalReported ? ", Metal reported" : ", no Metal");
}

// Builds the test name's suffix, which must be unique and hold only letters, digits and
// underscores. A space is therefore spelled out: "cpu " with Metal gives
// MetalReported_Set_cpuSpace and " cpu" gives MetalReported_Set_Spacecpu. The empty value gives
// MetalReported_Set_, distinct from MetalReported_Unset.
std::string caseName (const ::testing::TestParamInfo<AutomaticCase>& info)
{
    std::string name = info.param.metalReported ? "MetalReported_" : "NoMetal_";
    if (! info.param.variable)
        return name + "Unset";
    name += "Set_";
    for (char c : *info.param.variable)
        name += c == ' ' ? std::string ("Space") : std::string (1, c);
    return name;
}

class AutomaticChoice : public ::testing::TestWithParam<AutomaticCase>
{
};

// Runs the call and hands back a copy of the Error it threw. If nothing is thrown, the result has
// the code audioFormat, which no case here expects, so the caller's comparison fails. Exceptions
// of other types pass through and fail the test.
template <typename Call>
Error errorOf (Call&& call)
{
    try
    {
        call();
    }
    catch (const Error& error)
    {
        return error;
    }
    return Error (ErrorCode::audioFormat, "no error");
}
} // namespace

TEST_P (AutomaticChoice, OnlyTheExactWordCpuOverridesTheProbe)
{
    const auto& c = GetParam();
    // Both inputs have to be in place before the first reading, because that reading fixes the
    // choice for the whole process.
    se::analysis::testhooks::setMetalReportedAvailable (c.metalReported);
    setBackendVariable (c.variable);
    EXPECT_EQ (automaticBeatBackend(), c.expected);
    EXPECT_EQ (automaticBeatBackend(), c.expected) << "the second reading is the kept one";
}

// Without Metal the answer is the CPU whatever the variable says. The rows with Metal are the
// telling ones: another case, a space on either side or an empty value leaves the choice at Metal.
INSTANTIATE_TEST_SUITE_P (
    BackendSelection, AutomaticChoice,
    ::testing::Values (AutomaticCase { std::nullopt, false, BeatBackend::cpu },
                       AutomaticCase { "cpu", false, BeatBackend::cpu },
                       AutomaticCase { "CPU", false, BeatBackend::cpu },
                       AutomaticCase { "cpu ", false, BeatBackend::cpu },
                       AutomaticCase { "gpu", false, BeatBackend::cpu },
                       AutomaticCase { std::nullopt, true, BeatBackend::metal },
                       AutomaticCase { "cpu", true, BeatBackend::cpu },
                       AutomaticCase { "CPU", true, BeatBackend::metal },
                       AutomaticCase { "cpu ", true, BeatBackend::metal },
                       AutomaticCase { " cpu", true, BeatBackend::metal },
                       AutomaticCase { "", true, BeatBackend::metal },
                       AutomaticCase { "gpu", true, BeatBackend::metal }),
    caseName);

TEST (BackendSelection, ALaterChangeOfTheVariableChangesNothing)
{
    se::analysis::testhooks::setMetalReportedAvailable (true);
    setBackendVariable ("cpu");
    EXPECT_EQ (automaticBeatBackend(), BeatBackend::cpu);

    // The detection itself reads the variable afresh; the kept choice does not.
    setBackendVariable ("gpu");
    // Metal is still reported and "gpu" is not the override word, so a new detection differs from
    // the choice kept under "cpu".
    EXPECT_EQ (se::analysis::detail::detectAutomaticBackend(), Backend::metal);
    EXPECT_EQ (automaticBeatBackend(), BeatBackend::cpu);
    EXPECT_EQ (se::analysis::detail::keptAutomaticBackend(), Backend::cpu);
    setBackendVariable (std::nullopt);
    EXPECT_EQ (automaticBeatBackend(), BeatBackend::cpu);
}

TEST (BackendSelection, AProbeLaterReportingMetalChangesNothingEither)
{
    setBackendVariable (std::nullopt);
    // No probe result has been set yet, so this reading keeps the platform's own answer, no Metal.
    EXPECT_EQ (automaticBeatBackend(), BeatBackend::cpu);
    se::analysis::testhooks::setMetalReportedAvailable (true);
    // Proves that the switch took effect; otherwise the unchanged choice below would show nothing.
    EXPECT_TRUE (se::bar::MetalBeatThisModel::available());
    EXPECT_EQ (automaticBeatBackend(), BeatBackend::cpu);
}

TEST (BackendSelection, ConcurrentFirstReadersAllGetTheOneKeptChoice)
{
    se::analysis::testhooks::setMetalReportedAvailable (true);
    setBackendVariable (std::nullopt);
    // Filled with the CPU, the wrong answer here, so a reader that stored nothing would be
    // noticed. Each thread writes only its own element, so the vector needs no lock.
    std::vector<BeatBackend> seen (8, BeatBackend::cpu);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < seen.size(); ++i)
        readers.emplace_back ([&seen, i] { seen[i] = automaticBeatBackend(); });
    // The results may be read only after every writer has been joined.
    for (auto& reader : readers)
        reader.join();
    for (const auto choice : seen)
        EXPECT_EQ (choice, BeatBackend::metal);
}

TEST (BackendSelection, NoGpuBackendIsAvailableOnThisPlatform)
{
    EXPECT_FALSE (se::bar::MetalBeatThisModel::available());
    EXPECT_FALSE (se::analysis::detail::cudaAvailable());
    EXPECT_FALSE (se::analysis::detail::d3d12Available());
}

TEST (BackendSelection, TheStubsRaiseThatTheyWereNotBuilt)
{
    const auto cuda = errorOf ([] { se::analysis::detail::prepareCuda ({}); });
    EXPECT_EQ (cuda.code, ErrorCode::modelUnavailable);
    EXPECT_STREQ (cuda.what(), "CUDA audio analysis was not built");
    const auto d3d12 = errorOf ([] { se::analysis::detail::prepareD3D12 ({}); });
    EXPECT_EQ (d3d12.code, ErrorCode::modelUnavailable);
    EXPECT_STREQ (d3d12.what(), "D3D12 audio analysis was not built");
}

// The frame count is checked first, then the pointer, then the values. The table combines faults
// to fix that order: 1501 beat frames with a null pointer must report the limit and not the
// missing features.
TEST (BackendSelection, ValidateInputChecksInTheGivenOrder)
{
    using se::analysis::detail::validateInput;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> beat (3 * 128, 0.25f);
    std::vector<float> vocal (593 * 64, 0.25f);

    struct Case
    {
        const char* what;
        Model model;
        const float* features;
        std::uint64_t frames;
        // Without a code the call must succeed, and the message is not looked at.
        std::optional<ErrorCode> code;
        const char* message;
    };
    std::vector<float> lastBeatNaN = beat;
    // The bad value sits in the last element, index 383 of the 3 * 128, so a scan that ends early
    // would miss it.
    lastBeatNaN.back() = nan;
    std::vector<float> lastVocalInf = vocal;
    lastVocalInf.back() = -inf;
    // The buffer is twice as wide as the vocal model needs. Index 593 * 64 = 37952 is the first
    // value past its block, so a scan that took 128 features a frame would wrongly refuse it.
    std::vector<float> vocalBeyond (593 * 128, 0.25f);
    vocalBeyond[593 * 64] = nan; // beyond the 64 features a vocal frame has

    const Case cases[] = {
        { "1501 frames without features: the frame count first", Model::beat, nullptr, 1501,
          ErrorCode::resourceLimit, "Model block exceeds 1500 frames" },
        { "1500 frames without features", Model::beat, nullptr, 1500, ErrorCode::invalidInput, "Missing model features" },
        { "0 frames without features", Model::beat, nullptr, 0, std::nullopt, "" },
        { "vocal 592 frames", Model::vocal, vocal.data(), 592, ErrorCode::invalidInput,
          "Vocal inference expects [593,64] features" },
        { "vocal 594 frames without features", Model::vocal, nullptr, 594, ErrorCode::invalidInput,
          "Vocal inference expects [593,64] features" },
        { "vocal 1501 frames: no beat limit", Model::vocal, nullptr, 1501, ErrorCode::invalidInput,
          "Vocal inference expects [593,64] features" },
        { "vocal 593 frames", Model::vocal, vocal.data(), 593, std::nullopt, "" },
        { "vocal without features", Model::vocal, nullptr, 593, ErrorCode::invalidInput, "Missing model features" },
        { "the last beat feature NaN", Model::beat, lastBeatNaN.data(), 3, ErrorCode::invalidInput,
          "Model features must be finite" },
        { "the last vocal feature infinite", Model::vocal, lastVocalInf.data(), 593, ErrorCode::invalidInput,
          "Model features must be finite" },
        { "a NaN beyond the vocal block", Model::vocal, vocalBeyond.data(), 593, std::nullopt, "" },
        { "finite beat features", Model::beat, beat.data(), 3, std::nullopt, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        if (! c.code)
        {
            EXPECT_NO_THROW (validateInput (c.model, c.features, c.frames));
            continue;
        }
        const auto error = errorOf ([&] { validateInput (c.model, c.features, c.frames); });
        EXPECT_EQ (error.code, *c.code);
        EXPECT_STREQ (error.what(), c.message);
    }
}

// The beat bound is 192 MiB plus 128 KiB a frame, with the frames capped at 1500: 201326592 + 1500
// * 131072 = 397934592. The largest 64-bit count gives the same figure, so the cap must apply
// before the multiplication can overflow. The vocal bound is 512 MiB for any of the counts tried,
// since its block has a fixed size.
TEST (BackendSelection, WorkingMemoryBoundsOfTheGpuModels)
{
    using se::analysis::detail::gpuWorkingBytes;
    using se::bar::MetalBeatThisModel;
    EXPECT_EQ (gpuWorkingBytes (Model::beat, 0), 201'326'592u);
    EXPECT_EQ (gpuWorkingBytes (Model::beat, 1), 201'326'592u + 131'072u);
    EXPECT_EQ (gpuWorkingBytes (Model::beat, 1500), 397'934'592u);
    EXPECT_EQ (gpuWorkingBytes (Model::beat, 3000), 397'934'592u);
    EXPECT_EQ (gpuWorkingBytes (Model::beat, std::numeric_limits<std::uint64_t>::max()), 397'934'592u);
    for (std::uint64_t frames : { 0ull, 593ull, 1500ull, 100'000ull })
        EXPECT_EQ (gpuWorkingBytes (Model::vocal, frames), 536'870'912u) << frames;

    // The Metal model's bound is twice the beat figure at each point: 384 MiB plus 256 KiB a
    // frame, so 402653184 + 1500 * 262144 = 795869184, with the same cap.
    EXPECT_EQ (MetalBeatThisModel::workingBytesUpperBound (0), 402'653'184u);
    EXPECT_EQ (MetalBeatThisModel::workingBytesUpperBound (1), 402'653'184u + 262'144u);
    EXPECT_EQ (MetalBeatThisModel::workingBytesUpperBound (1500), 795'869'184u);
    EXPECT_EQ (MetalBeatThisModel::workingBytesUpperBound (3000), 795'869'184u);
    EXPECT_EQ (MetalBeatThisModel::workingBytesUpperBound (std::numeric_limits<std::uint64_t>::max()), 795'869'184u);
}

} // namespace backend_selection_test
