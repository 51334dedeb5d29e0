#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/tone/ToneBand.h"

#include <array>
#include <cstddef>
#include <memory>

namespace Tessel2
{
/** The Tape control's frequency response: nine fixed-structure bands (a subsonic high-pass, a
    presence bell, a high-frequency shelf loss, a head-bump bell and a ripple of low-frequency
    bells) whose frequencies, Q values and gains follow the tape style and amount. Each band is a
    tone band running one matched second-order section.

    One instance belongs to one thread (the audio thread for a chain's bank, the tonal response
    thread for its copy): prepare, reset, setParameters and process run there; after construction
    nothing allocates or locks. Construction and destruction run on a preparation path. */
class TapeEqBank
{
public:
    static constexpr std::size_t bandCount = 9;

    struct Parameters
    {
        float style = 0.0f;  ///< 0 .. 1
        float amount = 1.0f; ///< 0 .. 1
        bool enabled = true;
        bool highLoss = true;     ///< the top shelf of band 2 gets its cut (else 0 dB)
        bool rampChanges = false; ///< style and amount glide over 10 ms instead of jumping
    };

    struct Band
    {
        int type = 5; ///< response type of a matched section
        float frequencyHz = 1000.0f;
        float q = 0.707f;
        float gainDb = 0.0f;
    };

    /** A linear glide of one value, advanced per chunk. */
    struct Ramp
    {
        float current = 0.0f;
        float target = 0.0f;
        float step = 0.0f;
        int remaining = 0;
        int length = 0;
    };

    /** Preparation path: builds the eighteen bands, each on a copy of the spec. */
    explicit TapeEqBank (std::shared_ptr<core::SpecWrapper> spec);

    TapeEqBank (const TapeEqBank&) = delete;
    TapeEqBank& operator= (const TapeEqBank&) = delete;

    /** Owner's thread, whenever the sample rate is set: ramp lengths of 10 ms, ramps at their
        targets, then reset. */
    void prepare (double sampleRate) noexcept;

    /** Owner's thread: clears every band and forgets the applied record, so the next
        setParameters applies again and without a ramp. Designs stay. */
    void reset() noexcept;

    /** Owner's thread: normalises the record and, unless it equals the one applied at this rate,
        redesigns the bands (or starts ramping towards it when it asks for ramps). */
    void setParameters (const Parameters& parameters) noexcept;

    /** Owner's thread: applies the record, then filters the block in place (mono blocks through
        the mono bands). An empty block is left untouched and the record is not applied. */
    void process (core::dsp::DspBuffer& buffer, const Parameters& parameters) noexcept;

    /** The nine band designs for a normalised record at a rate. Any thread; pure. */
    [[nodiscard]] static std::array<Band, bandCount> mapToBands (const Parameters& parameters, double sampleRate) noexcept;

    [[nodiscard]] const std::array<Band, bandCount>& getBands() const noexcept { return bands; }
    [[nodiscard]] std::size_t getActiveBandCount() const noexcept { return activeBands; }
    [[nodiscard]] const Ramp& getAmountRamp() const noexcept { return amountRamp; }
    [[nodiscard]] const Ramp& getStyleRamp() const noexcept { return styleRamp; }
    /** How many times the band designs were stored (a design pass over all eighteen bands). */
    [[nodiscard]] std::size_t getDesignCount() const noexcept { return designCount; }
    [[nodiscard]] const ToneBand& stereoBand (std::size_t i) const noexcept { return stereoBands[i]; }
    [[nodiscard]] const ToneBand& monoBand (std::size_t i) const noexcept { return monoBands[i]; }

private:
    void storeBands (const std::array<Band, bandCount>& designs) noexcept;
    void filter (const core::dsp::DspBuffer& chunk) noexcept;

    std::shared_ptr<core::SpecWrapper> spec;
    Ramp amountRamp {};
    Ramp styleRamp {};
    bool rampsPrimed = false;
    double sampleRate = 44100.0;
    Parameters stored {};
    double storedSampleRate = 0.0;
    bool parametersStored = false;
    std::array<Band, bandCount> bands {};
    std::size_t activeBands = 0;
    std::size_t designCount = 0;
    std::array<ToneBand, bandCount> stereoBands;
    std::array<ToneBand, bandCount> monoBands;
};
} // namespace Tessel2
