#pragma once

#include "dsp/filters/DspBuffer.h"

namespace core::dsp
{
/** The three bands a three-way crossover returns from its split: views that own nothing and point
    into the crossover's band buffers, valid until the crossover processes, resets or is
    re-prepared. */
struct ThreeBandViews
{
    DspBuffer low, mid, high;
};
} // namespace core::dsp
