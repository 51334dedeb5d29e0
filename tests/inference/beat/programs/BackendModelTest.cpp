// Beat models built for a backend on the generated weight file: how each request ends on this
// platform (no GPU), the fallbacks of the automatic requests (through the test switches), the
// program of the network, the prepared CPU path against the plain one, and the Metal model's
// CPU fallback. Each test runs in a process of its own (CTest), before anything has used the
// default model cache or the automatic choice.
//
// Compiled without floating-point contraction: the test folds the batch normalisation itself.

#include "tests/inference/beat/programs/BeatWeightsFixture.h"

#include "inference/backends/BackendSelection.h"
#include "inference/backends/BackendTestHooks.h"
#include "inference/backends/Prepared.h"
#include "inference/backends/Program.h"
#include "inference/beat/Final0WeightFile.h"
#include "inference/beat/MetalBeatThisModel.h"
#include "inference/beat/NativeBeatThisModel.h"
#include "inference/models/ModelCacheTestHooks.h"
#include "inference/models/ModelTable.h"
#include "inference/models/Sha256.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using se::analysis::detail::Backend;
using se::analysis::detail::LegacyPrepared;
using se::analysis::detail::OpKind;
using se::analysis::detail::Prepared;
using se::bar::BeatBackend;
using se::bar::MetalBeatThisModel;
using se::bar::NativeBeatThisModel;
using se::inference::Error;
using se::inference::ErrorCode;

namespace
{
/** A model whose prepared program the test can see and replace. */
class InspectedModel : public NativeBeatThisModel
{
public:
    using NativeBeatThisModel::NativeBeatThisModel;

    // Null means that the model computes on its plain path. Replacing the program lets a test
    // drive the model's inference with a program of its own.
    [[nodiscard]] const std::shared_ptr<const Prepared>& program() const { return prepared; }
    void replaceProgram (std::shared_ptr<const Prepared> program) { prepared = std::move (program); }
};

// Gives 128 normally distributed values a frame. The same seed gives the same values within a run,
// which is enough as both sides of a comparison get the same vector. Zero frames give an empty
// one.
std::vector<float> normalFeatures (std::uint64_t frames, std::uint32_t seed)
{
    std::mt19937 generator (seed);
    std::normal_distribution<float> distribution (0.0f, 1.0f);
    std::vector<float> features (frames * 128);
    for (auto& v : features)
        v = distribution (generator);
    return features;
}

// Hands back the Error that the call threw. A call that throws none yields audioFormat, a code no
// test here expects, so it cannot pass for a success; other exceptions go through.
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

// Compares the stored bytes and not the values: 0.0 and -0.0 count as different, and a NaN equals
// a NaN of the same bits. The empty case is settled first because the data pointers may then be
// null, which memcmp does not allow.
bool sameBits (const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0);
}

// Records the progress reports of one call in order, so that two paths can be compared by their
// schedules.
struct Reports
{
    std::vector<std::pair<std::string, double>> seen;

    se::bar::ProgressCallback callback()
    {
        // The lambda holds this, so the Reports object must stay in place for as long as the
        // callback is used. It answers true each time and so never cancels.
        return [this] (const char* stage, double fraction)
        {
            seen.emplace_back (stage, fraction);
            return true;
        };
    }
};

// Checks that a model runs through the prepared CPU program and that a user cannot tell it from
// the plain one by its name or its memory figure.
void expectPreparedOnTheCpu (const InspectedModel& model)
{
    // The program is dereferenced below, so a null one has to end the check here.
    ASSERT_NE (model.program(), nullptr);
    ASSERT_NE (dynamic_cast<const LegacyPrepared*> (model.program().get()), nullptr);
    const auto& description = model.program()->description();
    EXPECT_EQ (description.identity, "Beat This! final0/native-f32-v1");
    EXPECT_EQ (description.device, "CPU");
    EXPECT_EQ (description.note, "");
    EXPECT_EQ (description.format, "analysis.fp32.v1/legacy");
    EXPECT_EQ (description.revision, "legacy-1");

    // Built without a request, this model takes the plain path and serves as the reference. The
    // counts include 0 and 3000, on either side of the 1500-frame cap.
    const NativeBeatThisModel plain;
    EXPECT_STREQ (model.identity(), plain.identity());
    for (std::uint64_t frames : { 0ull, 1ull, 1500ull, 3000ull })
        EXPECT_EQ (model.workingMemoryBytes (frames), plain.workingMemoryBytes (frames)) << frames;
    EXPECT_EQ (model.workingMemoryBytes (1500), 148'635'648u);
}

// The plain path has the same identity and memory figure as the prepared CPU, so the null program
// is what tells the two apart.
void expectPlain (const InspectedModel& model)
{
    EXPECT_EQ (model.program(), nullptr);
    EXPECT_STREQ (model.identity(), "Beat This! final0/native-f32-v1");
    EXPECT_EQ (model.workingMemoryBytes (1500), 148'635'648u);
}

// Makes a request from its raw number, so the tests can also pass numbers that name no backend.
BeatBackend request (std::uint32_t value)
{
    return static_cast<BeatBackend> (value);
}

// Each test starts without the override variable, whatever the calling shell had set, and with the
// generated weights installed before the first model is built.
class BackendModel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::unsetenv ("SE_INFERENCE_BACKEND");
        t2test::beat::useGeneratedModel();
    }
};

/** A prepared program whose sessions answer with a given number of floats. */
class WrongExtentProgram final : public Prepared
{
public:
    // The surplus is added to the correct number of floats and may be negative.
    explicit WrongExtentProgram (std::int64_t surplus) : extra (surplus) {}

    const se::analysis::detail::PreparedDescription& description() const override { return text; }
    std::uint64_t workingMemoryBytes (std::uint64_t) const override { return 0; }
    std::unique_ptr<se::analysis::detail::Session> createSession (std::uint64_t frames) const override
    {
        // A correct answer has two floats a frame, beat and downbeat. For 4 frames that is 8, so
        // surpluses of -1, 1 and -8 give 7, 9 and 0. The sum is signed so that a negative surplus
        // works.
        return std::make_unique<Session> (static_cast<std::size_t> (static_cast<std::int64_t> (2 * frames) + extra));
    }

private:
    class Session final : public se::analysis::detail::Session
    {
    public:
        // Ignores the features and the callback and answers with 0.5 throughout, so only the
        // length of the answer can be at fault.
        explicit Session (std::size_t count) : values (count) {}
        std::vector<float> run (const float*, const se::bar::ProgressCallback&) override { return std::vector<float> (values, 0.5f); }

    private:
        std::size_t values;
    };

    se::analysis::detail::PreparedDescription text { "test", "CPU", "", "", "" };
    std::int64_t extra;
};
} // namespace

TEST_F (BackendModel, RequestsForTheCpuTheGpuIfAvailableAndAutomaticPrepareTheCpu)
{
    // Two of the three requests would accept a GPU. With none present they must end on the same
    // prepared program as the explicit CPU request.
    for (std::uint32_t value : { 0u, 2u, 4u })
    {
        SCOPED_TRACE (value);
        const InspectedModel model (request (value));
        expectPreparedOnTheCpu (model);
    }
}

TEST_F (BackendModel, TheVariableCpuMakesTheAutomaticRequestPrepareTheCpuWhenMetalIsReported)
{
    ::setenv ("SE_INFERENCE_BACKEND", "cpu", 1);
    // The report has to precede the model, whose construction makes the automatic choice. Under
    // the same report but without the variable, the request ends on the plain path, as a later
    // test shows, so the prepared program here is the variable's doing.
    se::analysis::testhooks::setMetalReportedAvailable (true);
    const InspectedModel model (BeatBackend::automatic);
    expectPreparedOnTheCpu (model);
}

TEST_F (BackendModel, ExplicitRequestsWithoutTheirBackendFail)
{
    struct Case
    {
        std::uint32_t value;
        ErrorCode code;
        const char* message;
    };
    // Two kinds of failure are kept apart: a known backend that cannot be used here gives
    // modelUnavailable, while a number that names none gives invalidInput. 3 is a gap between
    // known numbers, 7 lies just past the last, and 0xffffffff is the largest that fits.
    const Case cases[] = {
        { 1, ErrorCode::modelUnavailable, "Metal inference requires macOS 13+ and a Metal device accessible to this process" },
        { 5, ErrorCode::modelUnavailable, "D3D12 audio analysis was not built" },
        { 6, ErrorCode::modelUnavailable, "CUDA audio analysis was not built" },
        { 3, ErrorCode::invalidInput, "Unknown beat backend" },
        { 7, ErrorCode::invalidInput, "Unknown beat backend" },
        { 0xffff'ffffu, ErrorCode::invalidInput, "Unknown beat backend" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value);
        const auto error = errorOf ([&] { const NativeBeatThisModel model (request (c.value)); });
        EXPECT_EQ (error.code, c.code);
        EXPECT_STREQ (error.what(), c.message);
    }

    // The preparation function checks its own backend type as well, with a message different from
    // the model's.
    const auto unknown = errorOf ([] { (void) se::analysis::detail::prepareBeat (static_cast<Backend> (4)); });
    EXPECT_EQ (unknown.code, ErrorCode::invalidInput);
    EXPECT_STREQ (unknown.what(), "Unknown analysis backend");
}

// The probe says Metal but its preparation fails. The requests that leave the choice open swallow
// that failure and take the plain path; they do not try the prepared CPU next. The explicit
// request passes the failure on.
TEST_F (BackendModel, AMetalReportedButUnusableLeavesTheAutomaticRequestsOnThePlainPath)
{
    se::analysis::testhooks::setMetalReportedAvailable (true);
    EXPECT_EQ (se::analysis::automaticBeatBackend(), BeatBackend::metal);
    for (std::uint32_t value : { 2u, 4u })
    {
        SCOPED_TRACE (value);
        const InspectedModel model (request (value));
        expectPlain (model);
    }
    const auto metal = errorOf ([] { const NativeBeatThisModel model (BeatBackend::metal); });
    EXPECT_EQ (metal.code, ErrorCode::modelUnavailable);
    EXPECT_STREQ (metal.what(), "Metal inference requires macOS 13+ and a Metal device accessible to this process");
}

TEST_F (BackendModel, ExhaustedMemoryFailsExplicitRequestsAndLeavesTheOthersOnThePlainPath)
{
    se::analysis::testhooks::setPreparationExhaustsMemory (true);
    for (std::uint32_t value : { 2u, 4u })
    {
        SCOPED_TRACE (value);
        const InspectedModel model (request (value));
        expectPlain (model);
    }
    // Request 1 is Metal, which otherwise fails here as unavailable. Its resourceLimit shows that
    // the memory failure is met before the device is looked for.
    for (std::uint32_t value : { 0u, 1u })
    {
        SCOPED_TRACE (value);
        const auto error = errorOf ([&] { const NativeBeatThisModel model (request (value)); });
        EXPECT_EQ (error.code, ErrorCode::resourceLimit);
        EXPECT_STREQ (error.what(), "Unable to prepare beat backend");
    }
    // The stubs fail before any memory is wanted.
    EXPECT_EQ (errorOf ([] { const NativeBeatThisModel model (BeatBackend::cuda); }).code, ErrorCode::modelUnavailable);
}

TEST_F (BackendModel, TheProgramFollowsTheNetworkTensorForTensor)
{
    // The expected program, written out from the network's description: each op with its kind,
    // widths, stride, GELU flag and the (name, rows, cols) of its slots.
    struct Slot
    {
        std::string name;
        std::uint64_t rows, cols;
    };
    struct ExpectedOp
    {
        OpKind kind;
        std::string name;
        std::uint64_t in, out, stride;
        std::uint32_t gelu;
        std::vector<Slot> slots;
    };
    // Filled in execution order by the small builders below, which add one op each.
    std::vector<ExpectedOp> ops;
    // The weight is a flattened kernel with stride * cin * 3 rows and cout columns: 4 * 1 * 3 = 12
    // by 32 for the stem, 2 * 32 * 3 = 192 by 64 for block 0.
    const auto conv = [&] (const std::string& name, std::uint64_t cin, std::uint64_t cout, std::uint64_t stride)
    { ops.push_back ({ OpKind::Conv2d, name, cin, cout, stride, 1, { { name + ".weight", stride * cin * 3, cout }, { name + ".bias", cout, 1 } } }); };
    // Attention keeps its width c. The combined projection has 3 * c columns, and there is one
    // gate for every 32 of the width: 1 at 32, 4 at 128 and 16 at 512.
    const auto attention = [&] (const std::string& name, std::uint64_t c)
    {
        ops.push_back ({ OpKind::Attention, name, c, c, 1, 0,
                         { { name + ".norm.gamma", c, 1 }, { name + ".to_qkv.weight", c, 3 * c }, { name + ".to_gates.weight", c, c / 32 },
                           { name + ".to_gates.bias", c / 32, 1 }, { name + ".to_out.0.weight", c, c } } });
    };
    // Widens to 4 * c and returns to c, so the result has the input's width.
    const auto feedForward = [&] (const std::string& name, std::uint64_t c)
    {
        ops.push_back ({ OpKind::FeedForward, name, c, c, 1, 0,
                         { { name + ".net.0.gamma", c, 1 }, { name + ".net.1.weight", c, 4 * c }, { name + ".net.1.bias", 4 * c, 1 },
                           { name + ".net.4.weight", 4 * c, c }, { name + ".net.4.bias", c, 1 } } });
    };
    // Ops that only rearrange the data: no weights, and both widths are 0.
    const auto shape = [&] (OpKind kind, const std::string& name) { ops.push_back ({ kind, name, 0, 0, 1, 0, {} }); };
    const auto linear = [&] (const std::string& name, std::uint64_t in, std::uint64_t out)
    { ops.push_back ({ OpKind::Linear, name, in, out, 1, 0, { { name + ".weight", in, out }, { name + ".bias", out, 1 } } }); };

    // These two slot names do not occur in the weight file. Their values are computed from four
    // statistics of the file, as checked at the end of this test.
    ops.push_back ({ OpKind::BatchNorm, "frontend.stem.bn1d", 0, 0, 1, 0,
                     { { "frontend.stem.bn1d.scale", 128, 1 }, { "frontend.stem.bn1d.offset", 128, 1 } } });
    conv ("frontend.stem.conv2d", 1, 32, 4);
    const std::uint64_t widths[] = { 32, 64, 128 };
    // Each block works along one axis, swaps, works along the other, swaps back and then doubles
    // its width. The widths go 32, 64, 128, and the last convolution leaves 256.
    for (int b = 0; b < 3; ++b)
    {
        const std::string prefix = "frontend.blocks." + std::to_string (b);
        attention (prefix + ".partial.attnF", widths[b]);
        feedForward (prefix + ".partial.ffF", widths[b]);
        shape (OpKind::SwapAxes, prefix + ".time");
        attention (prefix + ".partial.attnT", widths[b]);
        feedForward (prefix + ".partial.ffT", widths[b]);
        shape (OpKind::SwapAxes, prefix + ".frequency");
        conv (prefix + ".conv2d", widths[b], 2 * widths[b], 2);
    }
    shape (OpKind::Flatten, "frontend.flatten");
    // 1024 is the 256 channels of the last convolution times 4 bands, which is what strides of 4,
    // 2, 2 and 2 leave of the 128 inputs.
    linear ("frontend.linear", 1024, 512);
    for (int l = 0; l < 6; ++l)
    {
        const std::string prefix = "transformer_blocks.layers." + std::to_string (l);
        attention (prefix + ".0", 512);
        feedForward (prefix + ".1", 512);
    }
    ops.push_back ({ OpKind::RmsNorm, "final_norm", 512, 512, 1, 0, { { "transformer_blocks.norm.gamma", 512, 1 } } });
    linear ("task_heads.beat_downbeat_lin", 512, 2);

    // Tensors: the two computed ones, the rotary frequencies, then each op's slots in order.
    std::vector<Slot> tensors { ops[0].slots[0], ops[0].slots[1], { "frontend.blocks.0.partial.attnF.rotary_embed.freqs", 16, 1 } };
    // Starts at 1 because the slots of op 0 are already at the front, with the rotary frequencies
    // behind them.
    for (std::size_t o = 1; o < ops.size(); ++o)
        tensors.insert (tensors.end(), ops[o].slots.begin(), ops[o].slots.end());
    // The ops are 2 for the stem, 3 * 7 for the blocks, 2 for flattening and projecting, 6 * 2 for
    // the layers, and 2 for the final norm and the head: 39. With two or five slots in most of
    // them and the rotary tensor, that makes 136 tensors. Both sizes must hold before the
    // element-by-element comparison indexes the program.
    ASSERT_EQ (ops.size(), 39u);
    ASSERT_EQ (tensors.size(), 136u);

    const auto program = se::analysis::detail::makeBeatProgram();
    EXPECT_EQ (program.model, se::analysis::detail::Model::beat);
    EXPECT_EQ (program.inputWidth, 128u);
    EXPECT_EQ (program.maxFrames, 1500u);
    EXPECT_EQ (program.rotaryTensor, 2);
    ASSERT_EQ (program.tensors.size(), tensors.size());
    ASSERT_EQ (program.ops.size(), ops.size());

    // Maps a tensor's name to its position, since the program's ops refer to weights by index.
    std::map<std::string, std::int64_t> indexOf;
    for (std::size_t i = 0; i < tensors.size(); ++i)
    {
        SCOPED_TRACE (tensors[i].name);
        const auto& tensor = program.tensors[i];
        EXPECT_EQ (tensor.name, tensors[i].name);
        EXPECT_EQ (tensor.rows, tensors[i].rows);
        EXPECT_EQ (tensor.cols, tensors[i].cols);
        indexOf[tensors[i].name] = static_cast<std::int64_t> (i);
    }
    ASSERT_EQ (indexOf.size(), tensors.size()) << "no name twice";

    for (std::size_t o = 0; o < ops.size(); ++o)
    {
        SCOPED_TRACE (ops[o].name);
        const auto& op = program.ops[o];
        EXPECT_EQ (op.kind, ops[o].kind);
        EXPECT_EQ (op.name, ops[o].name);
        EXPECT_EQ (op.inWidth, ops[o].in);
        EXPECT_EQ (op.outWidth, ops[o].out);
        EXPECT_EQ (op.stride, ops[o].stride);
        EXPECT_EQ (op.gelu, ops[o].gelu);
        // An op has a fixed number of weight slots, and those it does not use must hold -1.
        for (std::size_t s = 0; s < op.weights.size(); ++s)
            EXPECT_EQ (op.weights[s], s < ops[o].slots.size() ? indexOf.at (ops[o].slots[s].name) : -1) << "slot " << s;
    }

    // Every weight is the directory's tensor in place in the mapping; the directory's tensors
    // are all there but the four batch-normalisation statistics.
    const auto mapped = se::bar::detail::mappedFinal0();
    std::map<std::string, se::bar::detail::TensorEntry> directory;
    for (const auto& entry : se::bar::detail::final0Directory())
        directory[entry.name] = entry;
    // Starts with the full directory and loses each name that the program uses. What remains must
    // be exactly the statistics that were folded away: 138 - 134 = 4.
    std::set<std::string> unused;
    for (const auto& [name, entry] : directory)
        unused.insert (name);
    // Skips the two computed tensors, which have no place in the file.
    for (std::size_t i = 2; i < program.tensors.size(); ++i)
    {
        const auto& tensor = program.tensors[i];
        SCOPED_TRACE (tensor.name);
        ASSERT_EQ (directory.count (tensor.name), 1u);
        const auto& entry = directory.at (tensor.name);
        // Equal addresses show that the weight is used where it is mapped, without a copy, and so
        // it must own no values.
        EXPECT_EQ (reinterpret_cast<const std::byte*> (tensor.data), mapped.data() + entry.offset);
        EXPECT_EQ (tensor.rows, entry.rows);
        EXPECT_EQ (tensor.cols, entry.cols);
        EXPECT_TRUE (tensor.ownedValues.empty());
        unused.erase (tensor.name);
    }
    EXPECT_EQ (unused, (std::set<std::string> { "frontend.stem.bn1d.bias", "frontend.stem.bn1d.running_mean",
                                                "frontend.stem.bn1d.running_var", "frontend.stem.bn1d.weight" }));

    // The two owned tensors: the folded batch normalisation, in 32-bit floats.
    const auto statistic = [&] (const char* name)
    { return reinterpret_cast<const float*> (mapped.data() + directory.at (std::string ("frontend.stem.bn1d.") + name).offset); };
    const float* weight = statistic ("weight");
    const float* bias = statistic ("bias");
    const float* mean = statistic ("running_mean");
    const float* variance = statistic ("running_var");
    std::vector<float> scale (128), offset (128);
    for (int k = 0; k < 128; ++k)
    {
        // Normalising, (x - mean) / sqrt (variance + 0.00001) * weight + bias, becomes x * scale +
        // offset. The order of operations and the float constant matter, because the result is
        // compared bit for bit with the program's. The small term keeps a variance of zero from
        // dividing by zero.
        scale[k] = weight[k] / std::sqrt (variance[k] + 0.00001f);
        offset[k] = bias[k] - mean[k] * scale[k];
    }
    // A null data pointer marks a tensor that carries its own values.
    EXPECT_EQ (program.tensors[0].data, nullptr);
    EXPECT_EQ (program.tensors[1].data, nullptr);
    EXPECT_TRUE (sameBits (program.tensors[0].ownedValues, scale));
    EXPECT_TRUE (sameBits (program.tensors[1].ownedValues, offset));
    // If all 128 bands were equal, a fold that read the wrong band would pass the comparisons
    // above.
    EXPECT_FALSE (sameBits (scale, std::vector<float> (128, scale[0]))) << "the generated statistics vary by band";
}

TEST_F (BackendModel, APreparedCpuModelComputesThePlainModelsLogitsBitForBit)
{
    const InspectedModel prepared (BeatBackend::cpu);
    ASSERT_NE (prepared.program(), nullptr);
    const NativeBeatThisModel plain;

    // One frame is the smallest block that computes anything. The full 1500 frames run only in
    // builds without a sanitizer.
    std::vector<std::uint64_t> blocks { 1, 32 };
    if (! t2test::beat::sanitized)
        blocks.push_back (1500);
    for (const auto frames : blocks)
    {
        SCOPED_TRACE (frames);
        const auto features = normalFeatures (frames, static_cast<std::uint32_t> (100 + frames));
        Reports preparedReports, plainReports;
        const auto a = prepared.infer (features.data(), frames, preparedReports.callback());
        const auto b = plain.infer (features.data(), frames, plainReports.callback());
        ASSERT_EQ (a.beat.size(), frames);
        EXPECT_TRUE (sameBits (a.beat, b.beat));
        EXPECT_TRUE (sameBits (a.downbeat, b.downbeat));
        // Guards the two comparisons above: outputs that both held the same column would otherwise
        // go unnoticed.
        EXPECT_FALSE (sameBits (a.beat, a.downbeat));

        // The prepared path reports "model" at 0, then the plain pass's own schedule.
        ASSERT_FALSE (preparedReports.seen.empty());
        EXPECT_EQ (preparedReports.seen.front(), (std::pair<std::string, double> { "model", 0.0 }));
        // The first report is skipped, which the check for an empty list makes possible, and the
        // rest must match in stage, fraction and order.
        EXPECT_EQ (std::vector (preparedReports.seen.begin() + 1, preparedReports.seen.end()), plainReports.seen);
    }
}

TEST_F (BackendModel, ZeroFramesReportOnceOnThePreparedPathAndNeverOnThePlainOne)
{
    const InspectedModel prepared (BeatBackend::cpu);
    const NativeBeatThisModel plain;
    Reports preparedReports, plainReports;
    // A null pointer is accepted with 0 frames, as there is nothing to read.
    const auto a = prepared.infer (nullptr, 0, preparedReports.callback());
    const auto b = plain.infer (nullptr, 0, plainReports.callback());
    EXPECT_TRUE (a.beat.empty() && a.downbeat.empty());
    EXPECT_TRUE (b.beat.empty() && b.downbeat.empty());
    EXPECT_EQ (preparedReports.seen, (std::vector<std::pair<std::string, double>> { { "model", 0.0 } }));
    EXPECT_TRUE (plainReports.seen.empty());

    // The checks come before the report.
    Reports rejected;
    // This call breaks two rules, too many frames and no features, and the frame limit must win.
    // The next has a permitted count and so reaches the pointer check.
    const auto error = errorOf ([&] { (void) prepared.infer (nullptr, 1501, rejected.callback()); });
    EXPECT_EQ (error.code, ErrorCode::resourceLimit);
    EXPECT_STREQ (error.what(), "Model block exceeds 1500 frames");
    const auto missing = errorOf ([&] { (void) prepared.infer (nullptr, 4, rejected.callback()); });
    EXPECT_EQ (missing.code, ErrorCode::invalidInput);
    EXPECT_STREQ (missing.what(), "Missing model features");
    EXPECT_TRUE (rejected.seen.empty());

    // A cancellation at the prepared path's own report stops the call there.
    const auto features = normalFeatures (3, 9);
    // The callback answers 1 > 1, false, on its first call and true afterwards. A count of 1
    // therefore shows that the refusal was obeyed at once.
    int calls = 0;
    const auto cancelled = errorOf ([&]
    { (void) prepared.infer (features.data(), 3, [&] (const char*, double) { return ++calls > 1; }); });
    EXPECT_EQ (cancelled.code, ErrorCode::cancelled);
    EXPECT_EQ (calls, 1);
}

TEST_F (BackendModel, ASessionAnsweringTheWrongExtentIsAnInvalidModel)
{
    const auto features = normalFeatures (4, 10);
    // Too few floats, too many, and none at all.
    for (std::int64_t surplus : { -1, 1, -8 })
    {
        SCOPED_TRACE (surplus);
        InspectedModel model;
        model.replaceProgram (std::make_shared<const WrongExtentProgram> (surplus));
        const auto error = errorOf ([&] { (void) model.infer (features.data(), 4, {}); });
        EXPECT_EQ (error.code, ErrorCode::invalidModel);
        EXPECT_STREQ (error.what(), "Beat backend returned wrong logit extent");
    }
    // The control case: with the right length the same program is accepted. The model then takes
    // its identity from the program's description.
    InspectedModel model;
    model.replaceProgram (std::make_shared<const WrongExtentProgram> (0));
    const auto logits = model.infer (features.data(), 4, {});
    EXPECT_EQ (logits.beat, std::vector<float> (4, 0.5f));
    EXPECT_STREQ (model.identity(), "test");
}

// With fallback allowed, the Metal model must behave exactly as the plain CPU model, including its
// name and memory figure.
TEST_F (BackendModel, TheMetalModelFallsBackToItsCpuModelOrRefusesToExist)
{
    const MetalBeatThisModel metal (true);
    const NativeBeatThisModel plain;
    EXPECT_FALSE (metal.usingMetal());
    EXPECT_STREQ (metal.identity(), "Beat This! final0/native-f32-v1");
    EXPECT_EQ (metal.workingMemoryBytes (1500), 148'635'648u);
    EXPECT_EQ (metal.workingMemoryBytes (0), plain.workingMemoryBytes (0));

    for (const std::uint64_t frames : { 0ull, 33ull })
    {
        SCOPED_TRACE (frames);
        const auto features = normalFeatures (frames, 21);
        Reports metalReports, plainReports;
        const auto a = metal.infer (features.data(), frames, metalReports.callback());
        const auto b = plain.infer (features.data(), frames, plainReports.callback());
        EXPECT_TRUE (sameBits (a.beat, b.beat));
        EXPECT_TRUE (sameBits (a.downbeat, b.downbeat));
        // Equal schedules show that the fallback is the plain path; the prepared one would add a
        // "model" report in front.
        EXPECT_EQ (metalReports.seen, plainReports.seen);
    }

    // Without fallback the constructor itself throws, so there is never a Metal model that cannot
    // compute.
    const auto error = errorOf ([] { const MetalBeatThisModel refused (false); });
    EXPECT_EQ (error.code, ErrorCode::modelUnavailable);
    EXPECT_STREQ (error.what(), "Metal inference requires macOS 13+ and a Metal device accessible to this process");
}

// Does not use the fixture, whose setup would install the intact generated weights.
TEST (BackendModelWeights, AWeightFileErrorPassesThroughTheMetalModelAndEveryRequest)
{
    // A cache holding a model with a damaged header under its own digest: it maps, but does not
    // validate.
    auto bytes = t2test::beat::generatedModelBytes();
    // Breaks the first letter of the magic, which is enough for the header check to refuse the
    // file.
    bytes[0] = std::byte { 'X' };
    t2test::TemporaryFolder cache;
    const auto target = cache.path() / se::inference::models::beatModelFileName;
    {
        // The scope closes the stream, so all bytes are written before the permissions change.
        std::ofstream out (target, std::ios::binary);
        out.write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
    }
    std::filesystem::permissions (target, std::filesystem::perms::owner_read | std::filesystem::perms::group_read
                                              | std::filesystem::perms::others_read);
    // The digest is taken from the damaged bytes. The cache's own check therefore passes, and the
    // header check is the one that fails.
    se::inference::models::Sha256 digest;
    digest.update (bytes.data(), bytes.size());

    se::inference::models::Options options;
    options.directory = cache.path().string();
    // Every download fails, so the test can only get its weights from the file prepared above.
    options.fetch = [] (const std::string&, std::uint64_t, std::uint64_t, const se::inference::models::KeepGoing&)
    {
        se::inference::models::Response response;
        response.error = "no network in this test";
        return response;
    };
    options.url = [] (const se::inference::models::Part& part) { return "https://models.invalid/" + part.name; };
    // These switches must be set before the first model is built, because that is when the default
    // cache is used.
    se::inference::models::testhooks::setDefaultCacheOptions (options);
    se::inference::models::testhooks::setBeatModelSha256 (digest.finish());
    se::inference::models::testhooks::setMapModelBudget (std::chrono::seconds (5));

    const auto plain = errorOf ([] { const NativeBeatThisModel model; });
    EXPECT_EQ (plain.code, ErrorCode::invalidModel);
    EXPECT_STREQ (plain.what(), "Invalid model final0 resource header");
    // The weights are checked before the request is judged: even 3, an unknown backend, and 1,
    // which is unavailable here, report the header. The requests that may fall back fail too,
    // since the plain path needs the same file.
    for (std::uint32_t value : { 0u, 1u, 2u, 3u, 4u, 6u })
    {
        SCOPED_TRACE (value);
        const auto error = errorOf ([&] { const NativeBeatThisModel model (request (value)); });
        EXPECT_EQ (error.code, ErrorCode::invalidModel);
        EXPECT_STREQ (error.what(), "Invalid model final0 resource header");
    }
    for (const bool fallback : { true, false })
    {
        const auto metal = errorOf ([&] { const MetalBeatThisModel model (fallback); });
        EXPECT_EQ (metal.code, ErrorCode::invalidModel) << fallback;
        EXPECT_STREQ (metal.what(), "Invalid model final0 resource header");
    }
}

TEST_F (BackendModel, ASessionKeepsItsModelAfterTheProgramIsGone)
{
    auto program = se::analysis::detail::prepareBeat (Backend::cpu);
    ASSERT_NE (program, nullptr);
    EXPECT_EQ (program->description().device, "CPU");
    EXPECT_EQ (program->workingMemoryBytes (1500), NativeBeatThisModel::workingBytesUpperBound (1500));
    auto session = program->createSession (3);
    // Drops the test's own reference to the program. The session has to keep alive whatever it
    // needs to run.
    program.reset();

    const auto features = normalFeatures (3, 31);
    const auto interleaved = session->run (features.data(), {});
    const auto plain = NativeBeatThisModel().infer (features.data(), 3, {});
    ASSERT_EQ (interleaved.size(), 6u);
    // The session answers with beat and downbeat in turn: frame t is at 2 * t and 2 * t + 1, so 3
    // frames give 6 floats. The model's own inference splits these into two vectors.
    for (std::size_t t = 0; t < 3; ++t)
    {
        EXPECT_EQ (std::bit_cast<std::uint32_t> (interleaved[2 * t]), std::bit_cast<std::uint32_t> (plain.beat[t]));
        EXPECT_EQ (std::bit_cast<std::uint32_t> (interleaved[2 * t + 1]), std::bit_cast<std::uint32_t> (plain.downbeat[t]));
    }
}

TEST_F (BackendModel, ModelsBuiltAndRunOnSeveralThreadsAtOnceAgree)
{
    // The first constructions race for the weight file's validation and the automatic choice.
    const auto features = normalFeatures (5, 41);
    // Sized before the threads start, so each one writes its own element and nothing is
    // reallocated under them.
    std::vector<se::bar::Logits> results (4);
    std::vector<std::string> identities (4);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < results.size(); ++i)
        workers.emplace_back ([&, i]
        {
            // Alternates the two requests that leave the backend open, so that different paths
            // through the selection meet in the race.
            const NativeBeatThisModel model (i % 2 == 0 ? BeatBackend::automatic : BeatBackend::gpuIfAvailable);
            identities[i] = model.identity();
            results[i] = model.infer (features.data(), 5, {});
        });
    for (auto& worker : workers)
        worker.join();
    // The first result is the yardstick for the others; its own length is checked at the end, so
    // that empty answers cannot agree unnoticed.
    for (std::size_t i = 0; i < results.size(); ++i)
    {
        EXPECT_EQ (identities[i], "Beat This! final0/native-f32-v1");
        EXPECT_TRUE (sameBits (results[i].beat, results[0].beat)) << i;
        EXPECT_TRUE (sameBits (results[i].downbeat, results[0].downbeat)) << i;
    }
    EXPECT_EQ (results[0].beat.size(), 5u);
}
