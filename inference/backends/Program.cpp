// The beat network's program. Compiled without floating-point contraction: the folded batch
// normalisation rounds its product before the subtraction, exactly as the CPU forward pass does.

#include "inference/backends/Program.h"

#include "inference/beat/Final0WeightFile.h"
#include "inference/beat/NativeBeatThisModel.h"

#include <cmath>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>

namespace se::analysis::detail
{
namespace
{
constexpr std::uint64_t bands = 128;
// Heads are a fixed 32 wide, so the head count follows from the layer width: 1 at width 32, 16 at
// width 512.
constexpr std::uint64_t headWidth = 32;

// Appends to a Program it holds only by reference, so the target must outlive the builder. Ops
// refer to tensors by index rather than by pointer, which keeps them valid when the vector grows.
// Nothing here removes or reorders a tensor, and doing so later would break the indices already
// stored.
class ProgramBuilder
{
public:
    explicit ProgramBuilder (Program& target) : program (target) {}

    /** Looks the weight up with the shape the op expects (code 5 when it differs) and returns
        the new tensor's index. */
    std::int64_t addTensor (std::string name, std::uint64_t rows, std::uint64_t cols)
    {
        ProgramTensor tensor;
        // The lookup reads the name, so it has to come before the move in the next statement.
        tensor.data = se::bar::detail::modelTensor (name, rows, cols);
        tensor.name = std::move (name);
        tensor.rows = rows;
        tensor.cols = cols;
        return append (std::move (tensor));
    }

    // For values computed here instead of read from the file. data stays null, which tells a
    // reader to use ownedValues, and the row count is taken before the vector is moved away.
    std::int64_t addOwned (std::string name, std::vector<float> values)
    {
        ProgramTensor tensor;
        tensor.name = std::move (name);
        tensor.rows = values.size();
        tensor.cols = 1;
        tensor.ownedValues = std::move (values);
        return append (std::move (tensor));
    }

    /** An op whose slots are its name followed by each (suffix, rows, cols). */
    void addOp (OpKind kind, const std::string& name, std::uint64_t inWidth, std::uint64_t outWidth, std::uint64_t stride,
                std::uint32_t gelu, std::initializer_list<std::tuple<const char*, std::uint64_t, std::uint64_t>> slots)
    {
        ProgramOp op;
        op.kind = kind;
        op.name = name;
        op.inWidth = inWidth;
        op.outWidth = outWidth;
        op.stride = stride;
        op.gelu = gelu;
        // Slots fill in the listed order, the order OpKind documents, and those left over keep -1.
        // A convolution uses slots 0 and 1 and leaves 2 to 5 empty; a list longer than six would
        // run past the array.
        std::size_t slot = 0;
        for (const auto& [suffix, rows, cols] : slots)
            op.weights[slot++] = addTensor (name + suffix, rows, cols);
        program.ops.push_back (std::move (op));
    }

    // For ops that only rearrange data: no tensors are looked up and both widths stay 0.
    void addShapeOp (OpKind kind, const std::string& name) { addOp (kind, name, 0, 0, 1, 0, {}); }

    void addConv2d (const std::string& name, std::uint64_t cin, std::uint64_t cout, std::uint64_t stride)
    {
        // One weight row per input value under the kernel: the stem has 4 * 1 * 3 = 12 rows, the
        // first block's convolution 2 * 32 * 3 = 192.
        addOp (OpKind::Conv2d, name, cin, cout, stride, 1, { { ".weight", stride * cin * 3, cout }, { ".bias", cout, 1 } });
    }

    void addAttention (const std::string& name, std::uint64_t width)
    {
        const std::uint64_t heads = width / headWidth;
        // Queries, keys and values share one matrix, hence 3 * width columns, while the gates need
        // just one column per head.
        addOp (OpKind::Attention, name, width, width, 1, 0,
               { { ".norm.gamma", width, 1 },
                 { ".to_qkv.weight", width, 3 * width },
                 { ".to_gates.weight", width, heads },
                 { ".to_gates.bias", heads, 1 },
                 { ".to_out.0.weight", width, width } });
    }

    void addFeedForward (const std::string& name, std::uint64_t width)
    {
        addOp (OpKind::FeedForward, name, width, width, 1, 0,
               { { ".net.0.gamma", width, 1 },
                 { ".net.1.weight", width, 4 * width },
                 { ".net.1.bias", 4 * width, 1 },
                 { ".net.4.weight", 4 * width, width },
                 { ".net.4.bias", width, 1 } });
    }

    void addLinear (const std::string& name, std::uint64_t in, std::uint64_t out)
    {
        addOp (OpKind::Linear, name, in, out, 1, 0, { { ".weight", in, out }, { ".bias", out, 1 } });
    }

private:
    std::int64_t append (ProgramTensor tensor)
    {
        program.tensors.push_back (std::move (tensor));
        return static_cast<std::int64_t> (program.tensors.size() - 1);
    }

    Program& program;
};
} // namespace

Program makeBeatProgram()
{
    // Validates the weight file (once per process) before anything is looked up.
    { const se::bar::NativeBeatThisModel validation; }

    Program program;
    // 136 is 2 folded stem tensors, 1 rotary, 2 for the stem convolution, 3 * 22 for the blocks, 2
    // for the linear layer, 6 * 10 for the transformer, 1 for the norm and 2 for the head. The 39
    // ops are 2 + 3 * 7 + 2 + 6 * 2 + 2.
    program.tensors.reserve (136);
    program.ops.reserve (39);
    ProgramBuilder builder (program);

    // The stem's frozen batch normalisation folded into one scale and offset per band.
    {
        using se::bar::detail::modelTensor;
        const float* weight = modelTensor ("frontend.stem.bn1d.weight", bands, 1);
        const float* bias = modelTensor ("frontend.stem.bn1d.bias", bands, 1);
        const float* mean = modelTensor ("frontend.stem.bn1d.running_mean", bands, 1);
        const float* variance = modelTensor ("frontend.stem.bn1d.running_var", bands, 1);
        std::vector<float> scale (bands), offset (bands);
        for (std::uint64_t k = 0; k < bands; ++k)
        {
            // Rewrites (x - mean) / sqrt (variance) * weight + bias as x * scale + offset. With
            // weight 2, variance 4, mean 3 and bias 1, and the small constant ignored, scale is 1
            // and offset -2, so x = 5 gives 3 either way. The constant keeps the divisor above
            // zero for a band without variance.
            scale[k] = weight[k] / std::sqrt (variance[k] + 0.00001f);
            offset[k] = bias[k] - mean[k] * scale[k];
        }
        // Filled by hand because addOp would look its tensors up in the weight file, and these two
        // exist only in memory.
        ProgramOp op;
        op.kind = OpKind::BatchNorm;
        op.name = "frontend.stem.bn1d";
        op.weights[0] = builder.addOwned ("frontend.stem.bn1d.scale", std::move (scale));
        op.weights[1] = builder.addOwned ("frontend.stem.bn1d.offset", std::move (offset));
        program.ops.push_back (std::move (op));
    }

    // Shared by the attention ops and reached through rotaryTensor, not through an op's slot.
    program.rotaryTensor = builder.addTensor ("frontend.blocks.0.partial.attnF.rotary_embed.freqs", 16, 1);

    builder.addConv2d ("frontend.stem.conv2d", 1, 32, 4);
    // Each convolution doubles the channels and halves the frequency bins, so the width runs 32,
    // 64, 128 while the bins go 32, 16, 8 and end at 4.
    for (std::uint64_t b = 0, width = 32; b < 3; ++b, width *= 2)
    {
        const auto prefix = "frontend.blocks." + std::to_string (b);
        builder.addAttention (prefix + ".partial.attnF", width);
        builder.addFeedForward (prefix + ".partial.ffF", width);
        // Attention runs along the inner axis, so the axes are exchanged for the pass along time
        // and put back before the convolution.
        builder.addShapeOp (OpKind::SwapAxes, prefix + ".time");
        builder.addAttention (prefix + ".partial.attnT", width);
        builder.addFeedForward (prefix + ".partial.ffT", width);
        builder.addShapeOp (OpKind::SwapAxes, prefix + ".frequency");
        builder.addConv2d (prefix + ".conv2d", width, 2 * width, 2);
    }
    builder.addShapeOp (OpKind::Flatten, "frontend.flatten");
    // 1024 is the 256 channels times 4 bins left after the third block.
    builder.addLinear ("frontend.linear", 1024, 512);
    for (int l = 0; l < 6; ++l)
    {
        const auto prefix = "transformer_blocks.layers." + std::to_string (l);
        builder.addAttention (prefix + ".0", 512);
        builder.addFeedForward (prefix + ".1", 512);
    }
    {
        // The one op whose tensor is not named after it.
        ProgramOp op;
        op.kind = OpKind::RmsNorm;
        op.name = "final_norm";
        op.inWidth = 512;
        op.outWidth = 512;
        op.weights[0] = builder.addTensor ("transformer_blocks.norm.gamma", 512, 1);
        program.ops.push_back (std::move (op));
    }
    // The two outputs are not yet the logits: the CPU pass takes the second as downbeat and adds
    // it to the first for beat.
    builder.addLinear ("task_heads.beat_downbeat_lin", 512, 2);
    return program;
}
} // namespace se::analysis::detail
