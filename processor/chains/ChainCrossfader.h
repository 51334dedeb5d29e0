#pragma once

#include "processor/driver/StageTransition.h"

namespace Tessel2
{
/** The switch transition between two chains of one engine: when the oversampling factor changes,
    the new chain pre-rolls beside the old one, then the outputs crossfade (equal latencies) or
    the old one fades out and the new one in. */
using ChainCrossfader = StageTransition;

/** Puts a crossfader at rest on a factor: that factor is heard, no transition runs. */
inline void putCrossfaderAtRest (ChainCrossfader& crossfader, int factor) noexcept { crossfader.putAtRest (factor); }
} // namespace Tessel2
