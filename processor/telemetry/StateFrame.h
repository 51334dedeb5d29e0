#pragma once

#include "processor/chains/PreparedChain.h"
#include "reference/ReferenceAudio.h"
#include "runtime/json/JsonValue.h"

#include <cstdint>

namespace Tessel2
{
/** The members of a "telemetry" frame's state object that the editor's publisher writes itself,
    before the block writers add theirs: the reference track's comparing flag, status and
    telemetry, the gain-reduction frame's descriptor, and the readiness flags with the first
    edition's six readouts.

    Each writer makes `frame` an object (replacing other content) and sets its members, replacing
    members of the same name. Numbers the page could not use are written as the readout's floor:
    -100 for dB, -300 for LUFS, 0 for everything else. Message thread (the publisher's tick); each
    throws only std::bad_alloc. */
namespace stateframe
{
    using LegacyMeterReadouts = PreparedChain::LegacyMeterReadouts;

    /** "referenceComparing". */
    void writeReferenceComparing (Miro::Json::Value& frame, bool comparing);

    /** "referenceAudio": the reference track's status object as it is. */
    void writeReferenceAudio (Miro::Json::Value& frame, Miro::Json::Value status);

    /** The 16 members of "referenceTelemetry" for one telemetry record: "revision",
        "loopRevision", "position", "peak", "truePeak", "heldPeak", "heldTruePeak", "lufsI",
        "lufsS", "lufsM", "rms", "correlation", "plr", "crest", "sourceLufs", "pluginLufs". "plr"
        is the written "heldTruePeak" less the written "lufsI", in float. */
    [[nodiscard]] Miro::Json::Value referenceTelemetry (const ReferenceAudio::TelemetryRecord& record);

    /** "referenceTelemetry" (above). */
    void writeReferenceTelemetry (Miro::Json::Value& frame, const ReferenceAudio::TelemetryRecord& record);

    /** "binaryFrames": the one-element array of a published gain-reduction frame's descriptor. */
    void writeGainReductionDescriptor (Miro::Json::Value& frame, Miro::Json::Value descriptor);

    /** Whether every chain of the current preparation is ready: a preparation was made and all
        six slots hold its chains. */
    [[nodiscard]] constexpr bool chainSwitchingReady (std::uint64_t preparationGeneration,
                                                      std::uint64_t chainsReadyGeneration) noexcept
    {
        return preparationGeneration != 0 && preparationGeneration == chainsReadyGeneration;
    }

    /** "chainSwitchingReady", "meterTruePeakEnabled", then the six first-edition readouts
        "integratedLUFs", "shortLUFs", "outPeakL", "outPeakR", "gainReductionL",
        "gainReductionR". */
    void writeReadiness (Miro::Json::Value& frame, bool switchingReady, bool truePeakEnabled,
                         const LegacyMeterReadouts& legacy);
} // namespace stateframe
} // namespace Tessel2
