// The first edition's Loud section: drive and the oversampled limiter, the clip stage, the
// alignment delay and downsampling, the base-rate limiter and the true-peak stage (steps 18 to 22
// of the block).
//
// Until the section is built its stages leave the block alone; the downsampling has nothing to
// do while the oversampled view is the block itself.

#include "legacy/tessel/Processors.h"

namespace tessel2_legacy_tessel
{
void Processors::processLoudDrive (BlockContext& b) noexcept
{
    // Not built yet: `peakLevel`, `b.loudOn`, `b.monitorMode`, `driveSmoother`,
    // `oversampledLimiter`, `oversampledLimiterDelay`, `loudLimiterGain` on `b.oversampled`;
    // `setMeterValue` 4 and 5 on `b.sink`.
    (void) b;
}

void Processors::processClipStage (BlockContext& b) noexcept
{
    // Not built yet: `clipper`, `b.loudOn` on `b.oversampled`; the clipper gains on `b.sink`.
    (void) b;
}

void Processors::downsampleIntoMain (BlockContext& b) noexcept
{
    // Not built yet: `downsampleAlignDelay`, `upsamplingEngine`; from `b.oversampled` into
    // `b.main`.
    (void) b;
}

void Processors::processBaseLimiter (BlockContext& b) noexcept
{
    // Not built yet: `baseLimiter`, `baseLimiterDelay`, `b.loudOn` on `b.main`; gains and
    // `setMeterValue` 6 on `b.sink`.
    (void) b;
}

void Processors::processTruePeak (BlockContext& b, Tessel2::TruePeakReadouts& readouts) noexcept
{
    // Not built yet: `b.truePeak`, `truePeakStage` on `b.main`; fills `readouts`; gains and
    // `setMeterValue` 7 or 8 on `b.sink`.
    (void) b;
    (void) readouts;
}
} // namespace tessel2_legacy_tessel
