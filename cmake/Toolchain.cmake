# Compiler settings shared by every target of the project.

find_program(T2_CCACHE ccache)
if(T2_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${T2_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${T2_CCACHE}")
endif()

# x86-64-v3 (AVX2, FMA) where the build machine has it, else x86-64-v2.
set(T2_ARCH_FLAGS "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(_t2_cpu_flags "")
  if(EXISTS /proc/cpuinfo)
    file(STRINGS /proc/cpuinfo _t2_cpu_flags REGEX "^flags" LIMIT_COUNT 1)
  endif()
  if(_t2_cpu_flags MATCHES " avx2 " AND _t2_cpu_flags MATCHES " fma " AND _t2_cpu_flags MATCHES " bmi2 ")
    set(T2_ARCH_FLAGS -march=x86-64-v3)
  else()
    set(T2_ARCH_FLAGS -march=x86-64-v2)
  endif()
endif()
add_compile_options(${T2_ARCH_FLAGS})

# LLVM's linker where it is installed (scripts/deps/base.txt): it links the test programs, the
# benchmarks and the plug-in several times faster than GNU ld, which a build with a warm compiler
# cache spends most of its compile stage on.
find_program(T2_LLD ld.lld)
if(T2_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Line tables only (-g1) in place of full debug information: backtraces and sanitizer reports
# keep their files and lines, and compiling takes about a quarter less. The test script sets it.
option(T2_LINE_TABLES_ONLY "Emit line tables only (-g1) instead of full debug information" OFF)
if(T2_LINE_TABLES_ONLY)
  add_compile_options(-g1)
endif()

# Kernels that rely on explicit std::fma get this so nothing else is fused. Such a source must
# also skip the precompiled header (SKIP_PRECOMPILE_HEADERS): GCC takes the optimisation
# options of the compile that made the header, so with it the flag is silently lost (the tone
# band's stage kernels had 137 fused multiply-adds that way).
set(T2_NO_CONTRACT_FLAGS -ffp-contract=off)

if(T2_SANITIZE)
  string(REPLACE "," ";" _t2_sanitizers "${T2_SANITIZE}")
  foreach(_s IN LISTS _t2_sanitizers)
    add_compile_options(-fsanitize=${_s})
    add_link_options(-fsanitize=${_s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_definitions(T2_SANITIZED=1)
endif()

# Warnings and optimisation for the project's own code only (JUCE's modules keep theirs).
# -O3 in optimised builds, because GCC 12 vectorises loops of unknown length only there and the
# DSP code is made of such loops. g++ contracts multiply-adds into FMAs by default in C++ (even
# with -std=c++20); a kernel whose results must not depend on that compiles with
# T2_NO_CONTRACT_FLAGS.
add_library(t2_warnings INTERFACE)
target_compile_options(t2_warnings INTERFACE -Wall -Wextra $<$<CONFIG:Release,RelWithDebInfo>:-O3>)
if(T2_SANITIZE)
  # Sanitized debug builds keep their assertions but compile the project's code at -O1: at -O0
  # the instrumented numerical tests take several times longer, at -O2 and above compiling does,
  # and -O1 with frame pointers keeps the reports' stacks whole. JUCE's modules stay at -O0.
  if(T2_SANITIZE MATCHES "address")
    # So do the test programs' own sources here (targets with T2_TEST_CODE set,
    # cmake/Subsystem.cmake): generating their code at -O1 takes twice as long (about 740 of the
    # build's 2,300 CPU-seconds) and saves the tests about 135. Under ThreadSanitizer, which
    # instruments every load and store, -O0 costs the tests more than it saves the build.
    target_compile_options(t2_warnings INTERFACE
      $<$<CONFIG:Debug>:$<IF:$<BOOL:$<TARGET_PROPERTY:T2_TEST_CODE>>,-O0,-O1>>)
  else()
    target_compile_options(t2_warnings INTERFACE $<$<CONFIG:Debug>:-O1>)
  endif()
endif()
if(T2_SANITIZE MATCHES "thread")
  # g++ cannot model the single-producer single-consumer queue's fences and warns at every use;
  # runtime/threads/SpscQueue.h annotates them for the sanitizer instead.
  target_compile_options(t2_warnings INTERFACE -Wno-tsan)
endif()
