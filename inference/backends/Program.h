#pragma once

#include "inference/backends/Prepared.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

/* The backend-neutral description of the beat network: its tensors, pointing into the mapped
   weight file (never copied), and its ops in the order the forward pass runs them. Any thread
   but the audio thread. */
namespace se::analysis::detail
{
/** What an op does, and what its widths and tensor slots carry. */
enum class OpKind : std::uint32_t
{
    BatchNorm = 0,   // per-band scale and offset; slots: scale, offset
    Conv2d = 1,      // kernel stride x 3, GELU after; Cin, Cout, stride; slots: weight, bias
    Attention = 2,   // slots: norm.gamma, to_qkv.weight, to_gates.weight, to_gates.bias, to_out.0.weight
    FeedForward = 3, // slots: net.0.gamma, net.1.weight, net.1.bias, net.4.weight, net.4.bias
    SwapAxes = 4,    // time and frequency exchanged
    Flatten = 5,     // channel-major, frequency inner
    Linear = 6,      // in, out; slots: weight, bias
    RmsNorm = 7      // slot: gamma
};

struct ProgramTensor
{
    std::string name;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    const float* data = nullptr;    // into the mapped weight file, or null for owned values
    std::vector<float> ownedValues; // empty when data is set
};

struct ProgramOp
{
    OpKind kind = OpKind::BatchNorm;
    std::string name;
    std::uint64_t inWidth = 0;
    std::uint64_t outWidth = 0;
    std::uint64_t stride = 1;
    std::uint32_t gelu = 0; // 1 when GELU follows the op's output
    std::array<std::int64_t, 6> weights { -1, -1, -1, -1, -1, -1 }; // indices into tensors, -1 empty
};

struct Program
{
    Model model = Model::beat;
    std::uint64_t inputWidth = 128;
    std::uint64_t maxFrames = 1500;
    std::vector<ProgramTensor> tensors;
    std::vector<ProgramOp> ops;
    std::int64_t rotaryTensor = -1;
};

/** The beat network's program: 136 tensors (the batch normalisation folded into a computed scale
    and offset, then the rotary frequencies, then each op's weights) and 39 ops. Validates the
    weight file first (once per process); a weight of the wrong shape raises code 5. */
[[nodiscard]] Program makeBeatProgram();
} // namespace se::analysis::detail
