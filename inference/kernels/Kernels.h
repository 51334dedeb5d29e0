#pragma once

#include <cstdint>
#include <vector>

/* Single-precision kernels of the CPU beat network: free functions over caller-owned, dense,
   row-major float arrays with unsigned 64-bit element counts. They keep no state, allocate
   nothing (packLinear's result aside) and may run on any number of threads at once as long as
   their output areas do not overlap. None of them runs on the audio thread.

   The dense layer's results are fixed bit for bit: every output is one float accumulator that
   starts at its initial value and takes the products in increasing k; on the AVX2/FMA path the
   columns j < 8 * floor(out / 8) use one fused multiply-add per k, all other columns (and every
   column on the SSE2 path) a rounded product followed by a rounded sum. */
namespace se::inference::kernels
{
/** y = x * W + b for x rows x in, W in x out (input-major: element (k, j) at k * out + j), b out
    values or null (zeros), y rows x out, which must not overlap the operands. rows = 0 or
    out = 0 writes nothing. Allocates nothing. */
void linear (const float* x, const float* W, const float* b, float* y,
             std::uint64_t rows, std::uint64_t in, std::uint64_t out);

/** W in panels of 64 output columns, each panel an in x width row-major block, for
    linearPacked. Throws std::length_error "Inference matrix dimensions overflow" when in * out
    does not fit in 64 bits; in = 0 or out = 0 gives an empty vector. */
[[nodiscard]] std::vector<float> packLinear (const float* W, std::uint64_t in, std::uint64_t out);

/** linear on weights that packLinear has packed, bit for bit the same result. */
void linearPacked (const float* x, const float* packed, const float* b, float* y,
                   std::uint64_t rows, std::uint64_t in, std::uint64_t out);

/** Each of rows rows of dim values scaled to an L2 norm of sqrt(dim) (the norm kept above about
    1e-12) and multiplied by gamma, into y; y may equal x. */
void rmsNorm (const float* x, const float* gamma, float* y, std::uint64_t rows, std::uint64_t dim);

/** GELU in its exact form, (erff(v / sqrt 2) + 1) * (0.5 * v). */
[[nodiscard]] float gelu (float v) noexcept;

/** GELU in place on n values. */
void gelu (float* v, std::uint64_t n) noexcept;

/** Softmax of n values in place: groups of four use a vector exponential of their own (exactly 0
    more than 87 below the maximum), the last n mod 4 the math library's expf. */
void softmax (float* v, std::uint64_t n) noexcept;

/** Rotary position embedding in place, the angles computed on the fly: for each position p and
    each head h, the pairs (2j, 2j + 1) of the dim values at p * stride + h * dim turn by
    freqs[j] * p. An odd dim's last value stays. */
void rotary (float* x, std::uint64_t positions, std::uint64_t heads, std::uint64_t stride,
             const float* freqs, std::uint64_t dim) noexcept;

/** The cosines and sines of freqs[k] * p for positions p and the 16 frequencies k, row p at
    16 * p of each table. */
void rotaryTable (float* cosTable, float* sinTable, std::uint64_t positions, const float* freqs) noexcept;

/** rotary for heads 32 values wide (contiguous, 32 apart), with the tables of rotaryTable. */
void rotaryCached (float* x, std::uint64_t positions, std::uint64_t heads, std::uint64_t stride,
                   const float* cosTable, const float* sinTable) noexcept;

/** "AVX2/FMA" or "SSE2": the path the dense layer takes on this processor. */
[[nodiscard]] const char* cpuBackend() noexcept;

namespace detail
{
/** The strided body of the panel paths: y(r, j) at r * ldy + j starts from its current value
    when accumulate is set (the bias is not read), else from b[j] (0 when b is null), and takes
    x(r, k) * W(k, j) for k < K in order. Dispatches to the AVX2 body when N >= 8 and the path is
    on, else runs the SSE2 body. */
void linearStrided (const float* x, const float* W, const float* b, float* y,
                    std::uint64_t M, std::uint64_t K, std::uint64_t N,
                    std::uint64_t ldx, std::uint64_t ldw, std::uint64_t ldy, bool accumulate) noexcept;

/** The AVX2/FMA body with the same contract; only call it when the processor has AVX2 and FMA. */
void linearStridedAvx2 (const float* x, const float* W, const float* b, float* y,
                        std::uint64_t M, std::uint64_t K, std::uint64_t N,
                        std::uint64_t ldx, std::uint64_t ldw, std::uint64_t ldy, bool accumulate) noexcept;

/** The SSE2 body with the same contract; runs on any x86-64 processor. */
void linearStridedSse2 (const float* x, const float* W, const float* b, float* y,
                        std::uint64_t M, std::uint64_t K, std::uint64_t N,
                        std::uint64_t ldx, std::uint64_t ldw, std::uint64_t ldy, bool accumulate) noexcept;

/** True when the dense layer takes the AVX2/FMA path: the processor has it and no test has
    forced the SSE2 path. Any thread. */
[[nodiscard]] bool usesAvx2() noexcept;

/** For tests and benchmarks: forces the SSE2 path on (true) or lets the probe decide again
    (false). Call it only while no kernel runs on another thread. */
void forceSse2ForTesting (bool force) noexcept;
} // namespace detail
} // namespace se::inference::kernels
