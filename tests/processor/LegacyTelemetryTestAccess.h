#pragma once

// The processor's first-edition telemetry as its tests reach it: the editor's switches the audio
// thread reads and the records it writes.

#include "processor/Processor.h"

namespace Tessel2
{
struct LegacyTelemetryTestAccess
{
    static void attachEditor (Processor& p) { p.editorAttached = true; }
    static void setSaturationSink (Processor& p, SaturationResidualTelemetrySink* sink) { p.legacySaturationSink = sink; }
    static LegacyTelemetry& telemetry (Processor& p) { return p.legacyTelemetry; }
    static const core::dsp::DspBuffer& traces (Processor& p) { return p.gainReductionTraces; }
    static GainReductionFeed& feed (Processor& p) { return p.gainReductionFeed; }
};
} // namespace Tessel2
