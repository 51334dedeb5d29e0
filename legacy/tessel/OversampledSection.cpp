/*
 * Gathers the parameter and switch values once per block, then upsamples the block and runs the
 * four stages in turn on one oversampled view, which the caller passes on to the Loud section.
 */
#include "legacy/tessel/OversampledSection.h"

#include "legacy/tessel/CleanStage.h"
#include "legacy/tessel/HighEq.h"
#include "legacy/tessel/Processors.h"
#include "legacy/tessel/ThickSaturation.h"

namespace tessel2_legacy_tessel
{
OversampledSection::BlockValues OversampledSection::blockValues (const params::Parameters& p, float appliedTapeOn, float appliedLoudOn,
                                                                 int appliedMonitorMode) noexcept
{
    BlockValues v;
    v.tape = TapeBlockValues::of (Processors::plainValue (*p.tapeMix));
    // Must follow the line that sets v.tape, because the Thick drive also depends on its t and on
    // the applied tape switch.
    v.thickDrive = ThickSaturation::drive (Processors::isOn (*p.thick), Processors::plainValue (*p.thickMix), appliedTapeOn, v.tape.t);
    v.appliedTapeOn = appliedTapeOn;
    v.appliedLoudOn = appliedLoudOn;
    v.appliedMonitorMode = appliedMonitorMode;
    return v;
}

UpsamplingStage::Result OversampledSection::process (Processors& engine, const core::dsp::DspBuffer& main, Tessel2::legacy::TelemetrySink* sink,
                                                     const BlockValues& values) noexcept
{
    auto result = UpsamplingStage::process (engine, main, sink, values.appliedLoudOn, values.appliedMonitorMode);
    // On any other outcome the four stages are skipped; Processors::processPiece then ends the
    // block on notReady and otherwise goes straight to the base-rate limiter.
    if (result.outcome != UpsamplingStage::Outcome::runOversampledSection)
        return result;

    const auto& block = result.oversampled;
    const int mainChannels = main.getNumChannels();
    ThickSaturation::process (engine, block, mainChannels, values.thickDrive, sink);
    HighEq::process (engine, block);
    TapeHysteresis::process (engine, block, mainChannels, values.appliedTapeOn, values.tape);
    CleanStage::process (engine, block);
    return result;
}
} // namespace tessel2_legacy_tessel
