#pragma once

#include "dsp/dynamics/crossfader/FullBlockChainCrossfader.h"

namespace Tessel2
{
/** The crossfader between two chains of one engine: when the oversampling factor changes, the
    new chain runs beside the old one for a warm-up, then the outputs crossfade. */
using ChainCrossfader = core::FullBlockChainCrossfader;

/** Puts a crossfader at rest on a factor: that factor is heard, no transition runs. */
inline void putCrossfaderAtRest (ChainCrossfader& crossfader, int factor) noexcept { crossfader.hardSwitch (factor); }
} // namespace Tessel2
