#pragma once

#include "metering/LegacyDisplayRecord.h"
#include "metering/TonalResponseCurve.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace Tessel2
{
/** The first edition's tone curve for the page, computed by the editor's publisher from the
    engine's display record: the product of its EQ sections and, with the crossover flag, the
    weighted sum of its three bands, whose gains reach the curve only after their display delay
    (so that the curve moves with what is heard).

    The state is the processor's and lives as long as it; message thread only. */
struct LegacyToneCurveState
{
    static constexpr std::size_t queueLimit = 600;

    struct Entry
    {
        double dueMs = 0.0;
        std::array<float, 6> bandGains {};
    };

    /** Band gains waiting for their delay, oldest first; at most `queueLimit` (the oldest go). */
    std::deque<Entry> legacyBandGainQueue;
    /** The gains last applied: low 1, low 2, mid 1, mid 2, high 1, high 2. */
    std::array<float, 6> bandGains { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
    std::uint64_t lastRevision = 0;
    std::uint64_t lastTag = 0;

    /** [message thread] One tick with the newest display record at `nowMs` (a monotonic clock):
        a new tag empties the queue and the gains go back to 1; a new revision queues its gains
        at now + delayMs (a negative delay is due at once, one that is not finite too). Fills `curve` (revision 0, valid) and
        returns true when the tick brought a new revision or applied a due entry; otherwise the
        curve is left as it was and the result is false. Throws std::bad_alloc. */
    bool update (const LegacyDisplayRecord& newest, double nowMs, TonalResponseCurve& curve);
};

/** The curve of the record's sections with the given band gains, in double: the EQ sections
    (the first `sectionCount`, at most 32) when `active`, times the band combination when the
    crossover flag is set. Point i evaluates exp (ln 5 + (i / 511) ln 4000) Hz; db is limited to
    [-48, 48] (NaN gives -48), phaseY = (pi - arg H) / (2 pi). `curve.active` is `active`. Any
    thread; pure. */
void evaluateLegacyToneCurve (const LegacyDisplayFields& fields, bool active, const std::array<float, 6>& bandGains,
                              TonalResponseCurve& curve) noexcept;

/** The frequency point i of the first edition's curve evaluates, in Hz. Pure. */
[[nodiscard]] double legacyToneCurveFrequency (int i) noexcept;
} // namespace Tessel2
