// The beat network's forward pass on the CPU: a frozen batch normalisation, the stem
// convolution, three frontend blocks of attention and feed-forward along frequency and along
// time with a convolution each, a linear layer to width 512, six transformer layers, a final RMS
// normalisation and a linear head. Every attention has rotary positions and a sigmoid gate per
// head; attention works on blocks of 32 queries, so no sequence x sequence matrix is ever held.
//
// Compiled without floating-point contraction: the batch normalisation and the gating round
// every product on its own, like the kernels.

#include "inference/beat/BeatThisNetwork.h"

#include "inference/beat/Final0WeightFile.h"
#include "inference/kernels/Kernels.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace se::bar::detail
{
namespace
{
using se::inference::Error;
using se::inference::ErrorCode;
namespace kernels = se::inference::kernels;

constexpr const char* stage = "model";
constexpr std::uint64_t bands = 128;
constexpr std::uint64_t maximumFrames = 1500;
// Upper limit on the rows handed to one product call, which MatrixProduct promises its
// implementers.
constexpr std::uint64_t rowBlock = 128;
// Bounds the score buffer: at 1500 frames it holds 32 * 1500 floats instead of 1500 * 1500.
constexpr std::uint64_t queryBlock = 32;
constexpr std::uint64_t headWidth = 32;
/** 32^-0.25 on queries and keys alike scales the scores by 1 / sqrt 32. */
constexpr float queryKeyScale = 0.42044821f;

/** The scratch of one call. */
struct Workspace
{
    // Borrowed from the caller, so a Workspace must not outlive the call that made it.
    std::span<const std::byte> weights;
    const ProgressCallback& progress;
    const MatrixProduct& product;

    // Shared by all layers in turn and resized by each user, so old contents may remain and every
    // element has to be written before it is read. A result left in projected or normed lasts only
    // until the next layer.
    std::vector<float> normed, qkv, gates, attended, projected, hidden;
    // keysT holds the keys transposed, 32 rows by sequence columns, so it can serve directly as
    // the right-hand matrix of a product.
    std::vector<float> queries, keysT, values, scores, headOut, patches;
    std::vector<float> cosTable, sinTable;

    [[nodiscard]] const float* tensor (const std::string& name, std::uint64_t rows, std::uint64_t cols) const
    {
        return modelTensor (weights, name, rows, cols);
    }

    void report (double fraction) const { reportProgress (progress, stage, fraction); }
};

// The frame limit comes first: 1501 frames with null features report the limit, and the scan below
// stays bounded. Zero frames pass even with a null pointer, because nothing would be read.
void checkInput (const float* features, std::uint64_t frames)
{
    if (frames > maximumFrames)
        throw Error (ErrorCode::resourceLimit, "Model block exceeds 1500 frames");
    if (frames == 0)
        return;
    if (features == nullptr)
        throw Error (ErrorCode::invalidInput, "Missing model feature data");
    for (std::uint64_t i = 0; i < frames * bands; ++i)
        if (! std::isfinite (features[i]))
            throw Error (ErrorCode::invalidInput, "Model features must be finite");
}

// The residual step of both block types. The addend must be at least as long as x; linearLayer
// sizes it to rows * width, which matches.
void addInPlace (std::vector<float>& x, const std::vector<float>& addend)
{
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = x[i] + addend[i];
}

/** y = x * W + b in blocks of up to 128 rows, each block a cancellation point. */
void linearLayer (Workspace& ws, const float* x, std::uint64_t rows, std::uint64_t in, std::uint64_t out,
                  const std::string& name, bool withBias, double fraction, std::vector<float>& y)
{
    // Sets the exact size, which callers rely on when they process the whole of y afterwards. The
    // resize may move the storage, so x must not point into y.
    y.resize (rows * out);
    const float* W = ws.tensor (name + ".weight", in, out);
    const float* b = withBias ? ws.tensor (name + ".bias", out, 1) : nullptr;
    // 300 rows go through as 128, 128 and 44. The progress fraction stays the same for the whole
    // layer; the repeated report is there to let a cancellation through.
    for (std::uint64_t r0 = 0; r0 < rows; r0 += rowBlock)
    {
        ws.report (fraction);
        ws.product (x + r0 * in, W, b, y.data() + r0 * out, std::min (rowBlock, rows - r0), in, out);
    }
}

/** A convolution over stride frequency bins by 3 frames (stride along frequency, 1 along time,
    zeros outside the block's frames) followed by GELU, as matrix products over patch rows. */
std::vector<float> convolveGelu (Workspace& ws, const std::vector<float>& input, std::uint64_t frames,
                                 std::uint64_t F, std::uint64_t Cin, std::uint64_t Cout, double fraction,
                                 std::uint64_t stride, const std::string& name)
{
    const std::uint64_t Fout = F / stride;
    const std::uint64_t depth = stride * Cin * 3;
    std::vector<float> output (frames * Fout * Cout, 0.0f);
    const float* W = ws.tensor (name + ".weight", depth, Cout);
    const float* b = ws.tensor (name + ".bias", Cout, 1);
    ws.patches.resize (rowBlock * depth);

    // Output positions are numbered frame by frame with frequency inside, so a block of 128 may
    // start or end in the middle of a frame.
    const std::uint64_t positions = frames * Fout;
    for (std::uint64_t p0 = 0; p0 < positions; p0 += rowBlock)
    {
        ws.report (fraction);
        const auto count = std::min (rowBlock, positions - p0);
        for (std::uint64_t i = 0; i < count; ++i)
        {
            // With 16 output bins, position 35 is frame 2, bin 3; at stride 2 it covers input bins
            // 6 and 7 of frames 1 to 3.
            const std::uint64_t t = (p0 + i) / Fout;
            const std::uint64_t fo = (p0 + i) % Fout;
            float* row = ws.patches.data() + i * depth;
            // Channel outermost, then bin, then frame: this order has to match the rows of the
            // weight matrix, where input k, s, d belongs to row (k * stride + s) * 3 + d + 1.
            for (std::uint64_t k = 0; k < Cin; ++k)
                for (std::uint64_t s = 0; s < stride; ++s)
                    for (int d = -1; d <= 1; ++d)
                    {
                        // Signed, so that the frame before frame 0 becomes -1 and is padded with
                        // zero; unsigned arithmetic would wrap.
                        const auto tt = static_cast<std::int64_t> (t) + d;
                        *row++ = (tt < 0 || tt >= static_cast<std::int64_t> (frames))
                                     ? 0.0f
                                     : input[(static_cast<std::uint64_t> (tt) * F + stride * fo + s) * Cin + k];
                    }
        }
        ws.product (ws.patches.data(), W, b, output.data() + p0 * Cout, count, depth, Cout);
    }
    kernels::gelu (output.data(), output.size());
    return output;
}

/** Gated multi-head self-attention within each group of sequence rows, added to x. */
void attentionBlock (Workspace& ws, std::vector<float>& x, std::uint64_t groups, std::uint64_t sequence,
                     std::uint64_t width, const std::string& name, double fraction)
{
    const std::uint64_t heads = width / headWidth;
    const std::uint64_t rows = groups * sequence;
    const std::uint64_t qkvWidth = 3 * width;

    // The normalised copy goes to scratch because x itself is still needed for the addition at the
    // end.
    ws.normed.resize (rows * width);
    kernels::rmsNorm (x.data(), ws.tensor (name + ".norm.gamma", width, 1), ws.normed.data(), rows, width);
    linearLayer (ws, ws.normed.data(), rows, width, qkvWidth, name + ".to_qkv", false, fraction, ws.qkv);
    linearLayer (ws, ws.normed.data(), rows, width, heads, name + ".to_gates", true, fraction, ws.gates);

    // One head's queries, keys and values are held at a time and reused for the next head and
    // group; attended alone spans all rows, since the output projection needs every head.
    ws.attended.resize (rows * width);
    ws.queries.resize (sequence * headWidth);
    ws.keysT.resize (headWidth * sequence);
    ws.values.resize (sequence * headWidth);
    ws.scores.resize (queryBlock * sequence);
    ws.headOut.resize (queryBlock * headWidth);

    for (std::uint64_t g = 0; g < groups; ++g)
    {
        // In a row of qkv the first width columns are queries, the next width keys, the last width
        // values. The rotation is applied in place to queries and keys only, and it has to happen
        // before they are copied out per head.
        float* group = ws.qkv.data() + g * sequence * qkvWidth;
        kernels::rotaryCached (group, sequence, heads, qkvWidth, ws.cosTable.data(), ws.sinTable.data());
        kernels::rotaryCached (group + width, sequence, heads, qkvWidth, ws.cosTable.data(), ws.sinTable.data());

        for (std::uint64_t h = 0; h < heads; ++h)
        {
            for (std::uint64_t p = 0; p < sequence; ++p)
            {
                // At width 64, head 1 starts its queries at column 32, its keys at 96 and its
                // values at 160.
                const float* row = group + p * qkvWidth + h * headWidth;
                for (std::uint64_t d = 0; d < headWidth; ++d)
                {
                    ws.queries[p * headWidth + d] = row[d] * queryKeyScale;
                    ws.keysT[d * sequence + p] = row[width + d] * queryKeyScale;
                    ws.values[p * headWidth + d] = row[2 * width + d];
                }
            }

            // A sequence of 100 runs as 32, 32, 32 and 4 queries. Each block still sees the keys
            // and values of the whole sequence, so the split does not limit what a query attends
            // to.
            for (std::uint64_t q0 = 0; q0 < sequence; q0 += queryBlock)
            {
                ws.report (fraction);
                const auto count = std::min (queryBlock, sequence - q0);
                // Gives one row of scores per query and one column per key, so the softmax below
                // runs over a contiguous row and makes the weights of each query sum to one.
                ws.product (ws.queries.data() + q0 * headWidth, ws.keysT.data(), nullptr, ws.scores.data(),
                            count, headWidth, sequence);
                for (std::uint64_t i = 0; i < count; ++i)
                    kernels::softmax (ws.scores.data() + i * sequence, sequence);
                ws.product (ws.scores.data(), ws.values.data(), nullptr, ws.headOut.data(), count, sequence, headWidth);

                for (std::uint64_t i = 0; i < count; ++i)
                {
                    // The row counted across all groups, as gates and attended are laid out; q0 +
                    // i alone would address the first group every time.
                    const std::uint64_t row = g * sequence + q0 + i;
                    // The gate comes from the normalised input, not from the scores. A gate value
                    // of 0 halves the head's output, a large negative one nearly removes it.
                    const float gate = 1.0f / (1.0f + std::exp (-ws.gates[row * heads + h]));
                    // Heads lie side by side in the row, 32 columns each, so together they
                    // overwrite the full width and no clearing is needed beforehand.
                    float* target = ws.attended.data() + row * width + h * headWidth;
                    for (std::uint64_t d = 0; d < headWidth; ++d)
                        target[d] = ws.headOut[i * headWidth + d] * gate;
                }
            }
        }
    }

    linearLayer (ws, ws.attended.data(), rows, width, width, name + ".to_out.0", false, fraction, ws.projected);
    addInPlace (x, ws.projected);
}

/** RMS normalisation, a GELU layer four times as wide and back, added to x. */
void feedForwardBlock (Workspace& ws, std::vector<float>& x, std::uint64_t width, const std::string& name, double fraction)
{
    // Rows are treated independently here, so the group and sequence split does not matter and the
    // count can come from the size of x.
    const std::uint64_t rows = x.size() / width;
    ws.normed.resize (rows * width);
    kernels::rmsNorm (x.data(), ws.tensor (name + ".net.0.gamma", width, 1), ws.normed.data(), rows, width);
    linearLayer (ws, ws.normed.data(), rows, width, 4 * width, name + ".net.1", true, fraction, ws.hidden);
    kernels::gelu (ws.hidden.data(), ws.hidden.size());
    linearLayer (ws, ws.hidden.data(), rows, 4 * width, width, name + ".net.4", true, fraction, ws.projected);
    addInPlace (x, ws.projected);
}

/** [a][b][channel] to [b][a][channel]. */
std::vector<float> swapOuterAxes (const std::vector<float>& x, std::uint64_t A, std::uint64_t B, std::uint64_t C)
{
    // A second call with A and B exchanged undoes the first. With B = 32, the channels at a = 2, b
    // = 3 move from row 67 to row 3 * A + 2.
    std::vector<float> swapped (x.size());
    for (std::uint64_t a = 0; a < A; ++a)
        for (std::uint64_t b = 0; b < B; ++b)
            std::copy_n (x.data() + (a * B + b) * C, C, swapped.data() + (b * A + a) * C);
    return swapped;
}

Logits computeLogits (std::span<const std::byte> weights, const float* features, std::uint64_t frames,
                      const ProgressCallback& progress, const MatrixProduct& product)
{
    Workspace ws { weights, progress, product, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {} };

    // The same table serves attention along frequency, whose longest sequence is 32 bins. A block
    // of 10 frames therefore still needs 32 positions.
    const std::uint64_t positions = std::max<std::uint64_t> (frames, 32);
    const float* freqs = ws.tensor ("frontend.blocks.0.partial.attnF.rotary_embed.freqs", 16, 1);
    // 16 entries per position, one for each pair of the 32 values in a head.
    ws.cosTable.resize (positions * 16);
    ws.sinTable.resize (positions * 16);
    kernels::rotaryTable (ws.cosTable.data(), ws.sinTable.data(), positions, freqs);

    // Frozen batch normalisation of the mel bands.
    std::vector<float> x (frames * bands);
    {
        const float* weight = ws.tensor ("frontend.stem.bn1d.weight", bands, 1);
        const float* bias = ws.tensor ("frontend.stem.bn1d.bias", bands, 1);
        const float* mean = ws.tensor ("frontend.stem.bn1d.running_mean", bands, 1);
        const float* variance = ws.tensor ("frontend.stem.bn1d.running_var", bands, 1);
        float factor[bands], offset[bands];
        for (std::uint64_t k = 0; k < bands; ++k)
        {
            // The same folding as in makeBeatProgram, with the same constant and order of
            // operations. Changing one side alone would make the CPU and the prepared program
            // disagree.
            factor[k] = weight[k] / std::sqrt (variance[k] + 0.00001f);
            offset[k] = bias[k] - mean[k] * factor[k];
        }
        for (std::uint64_t t = 0; t < frames; ++t)
            for (std::uint64_t k = 0; k < bands; ++k)
                x[t * bands + k] = features[t * bands + k] * factor[k] + offset[k];
    }

    x = convolveGelu (ws, x, frames, bands, 1, 32, 0.02, 4, "frontend.stem.conv2d");
    // Bins and channels after the stem: 128 / 4 = 32 bins of 32 channels. The loop below ends with
    // 4 bins of 256 channels.
    std::uint64_t F = 32, C = 32;

    for (std::uint64_t b = 0; b < 3; ++b)
    {
        const auto prefix = "frontend.blocks." + std::to_string (b);
        // Fractions must not run backwards: block 0 reports 0.05 to 0.15, block 1 starts at 0.18,
        // and block 2 ends at 0.41, below the 0.45 of the linear layer.
        const double base = 0.05 + 0.13 * static_cast<double> (b);
        // First each frame is a group and its bins are the sequence; after the swap each bin is a
        // group and the frames are the sequence.
        attentionBlock (ws, x, frames, F, C, prefix + ".partial.attnF", base);
        feedForwardBlock (ws, x, C, prefix + ".partial.ffF", base + 0.03);
        x = swapOuterAxes (x, frames, F, C);
        attentionBlock (ws, x, F, frames, C, prefix + ".partial.attnT", base + 0.05);
        feedForwardBlock (ws, x, C, prefix + ".partial.ffT", base + 0.08);
        x = swapOuterAxes (x, F, frames, C);
        x = convolveGelu (ws, x, frames, F, C, 2 * C, base + 0.1, 2, prefix + ".conv2d");
        F /= 2;
        C *= 2;
    }

    // Flatten channel-major, frequency inner: column c * 4 + f.
    std::vector<float> flat (frames * 1024);
    // With 4 bins left, channel 2 at bin 3 lands in column 11. The linear layer's weight rows
    // follow this order, so frequency-major flattening would feed them the wrong inputs.
    for (std::uint64_t t = 0; t < frames; ++t)
        for (std::uint64_t f = 0; f < F; ++f)
            for (std::uint64_t c = 0; c < C; ++c)
                flat[t * 1024 + c * F + f] = x[(t * F + f) * C + c];
    x = {};

    std::vector<float> hiddenState;
    linearLayer (ws, flat.data(), frames, 1024, 512, "frontend.linear", true, 0.45, hiddenState);
    flat = {};

    for (int l = 0; l < 6; ++l)
    {
        const auto prefix = "transformer_blocks.layers." + std::to_string (l);
        // One group spanning all frames: the frequency axis is gone, and attention runs along time
        // only.
        attentionBlock (ws, hiddenState, 1, frames, 512, prefix + ".0", 0.47 + 0.08 * l);
        feedForwardBlock (ws, hiddenState, 512, prefix + ".1", 0.51 + 0.08 * l);
    }

    ws.normed.resize (frames * 512);
    kernels::rmsNorm (hiddenState.data(), ws.tensor ("transformer_blocks.norm.gamma", 512, 1), ws.normed.data(), frames, 512);
    linearLayer (ws, ws.normed.data(), frames, 512, 2, "task_heads.beat_downbeat_lin", true, 0.99, ws.projected);

    Logits logits;
    logits.beat.resize (frames);
    logits.downbeat.resize (frames);
    for (std::uint64_t t = 0; t < frames; ++t)
    {
        // The head's first output is the beat's surplus over the downbeat, so raw values of -1 and
        // 3 give a beat logit of 2 and a downbeat logit of 3.
        const float downbeat = ws.projected[2 * t + 1];
        const float beat = ws.projected[2 * t] + downbeat;
        // Checked after the addition, since two finite values can still overflow to infinity in
        // their sum.
        if (! std::isfinite (beat) || ! std::isfinite (downbeat))
            throw Error (ErrorCode::invalidModel, "Nonfinite model logits");
        logits.beat[t] = beat;
        logits.downbeat[t] = downbeat;
    }

    // Reported only once every logit has passed the check, so a failed run does not reach 1.0.
    reportProgress (progress, stage, 1.0);
    return logits;
}
} // namespace

Logits inferBeatThis (std::span<const std::byte> weights, const float* features, std::uint64_t frames,
                      const ProgressCallback& progress, const MatrixProduct& product)
{
    checkInput (features, frames);
    if (frames == 0)
        return {};
    reportProgress (progress, stage, 0.0);
    return computeLogits (weights, features, frames, progress, product);
}

Logits inferBeatThis (const float* features, std::uint64_t frames, const ProgressCallback& progress,
                      const MatrixProduct& product)
{
    checkInput (features, frames);
    if (frames == 0)
        return {};
    // The input checks and the first report come before mappedFinal0, so a rejected or empty block
    // does not ask for the weight file.
    reportProgress (progress, stage, 0.0);
    return computeLogits (mappedFinal0(), features, frames, progress, product);
}
} // namespace se::bar::detail
