#pragma once

#include <cstdio>
#include <cstdlib>

/* A broken promise of the code under test: prints what was expected and aborts, so that
   libFuzzer keeps the input as a crash. Used by the fuzz targets only. */
#define FUZZ_CHECK(condition)                                                                  \
    do                                                                                         \
    {                                                                                          \
        if (! (condition))                                                                     \
        {                                                                                      \
            std::fprintf (stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
