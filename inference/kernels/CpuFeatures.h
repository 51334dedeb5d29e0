#pragma once

/* Which vector instructions the inference kernels may use on the running processor. */
namespace core::simd
{
/** The raw answer of the CPUID/XGETBV probe: true when the processor offers AVX2 and FMA and the
    operating system saves the AVX register state. Runs the probe on every call; any thread. */
[[nodiscard]] bool probeCpuFeatures() noexcept;

/** The probe's answer, computed once per process on first use and never changed afterwards.
    Any thread. */
[[nodiscard]] bool inferenceHasAvx2() noexcept;
} // namespace core::simd
