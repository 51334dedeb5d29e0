#include "inference/kernels/CpuFeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdint>

namespace core::simd
{
namespace
{
#if defined(__x86_64__) || defined(__i386__)
/** XCR0, read with XGETBV; only called once OSXSAVE is known to be set. */
std::uint64_t readXcr0() noexcept
{
    std::uint32_t eax = 0, edx = 0;
    __asm__ volatile ("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<std::uint64_t> (edx) << 32) | eax;
}
#endif
} // namespace

bool probeCpuFeatures() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid (0, &eax, &ebx, &ecx, &edx) == 0 || eax < 7)
        return false;

    __cpuid (1, eax, ebx, ecx, edx);
    constexpr unsigned fma = 1u << 12, xsave = 1u << 26, osxsave = 1u << 27, avx = 1u << 28;
    constexpr unsigned leaf1Bits = fma | xsave | osxsave | avx;
    if ((ecx & leaf1Bits) != leaf1Bits)
        return false;

    // The operating system must save the SSE (bit 1) and AVX (bit 2) register state.
    if ((readXcr0() & 0x6u) != 0x6u)
        return false;

    __cpuid_count (7, 0, eax, ebx, ecx, edx);
    constexpr unsigned avx2 = 1u << 5;
    return (ebx & avx2) != 0;
#else
    return false;
#endif
}

bool inferenceHasAvx2() noexcept
{
    static const bool flag = probeCpuFeatures();
    return flag;
}
} // namespace core::simd
