#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/design/AnalogSection.h"
#include "dsp/filters/eqkernel/EqSectionDesignDouble.h"
#include "dsp/filters/eqkernel/ModernSarkkaEqKernel.h"
#include "dsp/filters/sem/ModernOnePoleShelf.h"
#include "dsp/filters/sem/SpecWrappedSemFilter.h"
#include "dsp/tone/ToneBandSection.h"
#include "dsp/tone/ToneBandSettings.h"
#include "dsp/tone/ToneBandStage.h"

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace Tessel2
{
/** The last elliptic prototype a band's section designer solved, so that an unchanged elliptic
    request skips the iterative solution. Owned by one band, used on its thread. */
struct ToneBandEllipticPrototypeCache
{
    std::uint8_t valid = 0;
    std::int32_t order = 2;
    float rippleDb = 0.0f;    ///< compared bit for bit
    float selectivity = 0.0f; ///< compared bit for bit
    std::array<std::complex<float>, 32> zeros {};
    std::array<std::complex<float>, 32> poles {};
    std::size_t zeroCount = 0;
    std::size_t poleCount = 0;
};

/** The general filter band of the tone engine. One band holds the realisations of seven filter
    kinds side by side and runs one of them, chosen and designed by a settings snapshot:
    1 a cascade of up to four state-variable stages (optionally 2x oversampled), 2 up to four
    matched second-order sections in double precision, 3 one shelf section, 4 two nonlinear
    state-variable filters (one per channel), 5 a ladder, 6 a coupled ladder, 7 the state-space
    EQ kernel; any other mode passes audio through. After the mode the block is scaled by a
    smoothed output gain.

    A band belongs to one thread at a time (the audio thread for a chain's bands, the tonal
    response thread for its copies): reset, updateSettings, setSingleSection, applySettings,
    setDesign and process run there, take no lock and allocate nothing. Construction and
    destruction (which register the kernel with, and remove it from, the coefficient worker) run on
    a preparation path. The members are public records: the band's designers and kernels work on
    them directly.

    Channels: one channel runs the one-channel states, two channels run as a pair in lanes. Every
    owner passes one or two; a further channel shares the one-channel state of modes 1 and 2. */
class ToneBand
{
public:
    using EllipticPrototypeCache = ToneBandEllipticPrototypeCache;

    struct Schedule
    {
        const ToneBandSettings* entries = nullptr;
        std::size_t count = 0;
        std::size_t interval = 1;
        std::size_t index = 0;
        std::size_t counter = 0;
        bool enabled = false;
    };

    /** A kernel request mode 7 remembers, with the rate it was made for. */
    struct KernelRequest
    {
        core::dsp::modern_filter_detail::SarkkaEqDesign design {};
        double sampleRate = 0.0;
        bool valid = false;
    };

    /** The last allpass-based bell of mode 2 and what it was made from. */
    struct DynamicSectionCache
    {
        MatchedSectionDesign design {};
        double w1 = 0.0, w2 = 0.0;
        double sectionX = 0.0;
        std::int32_t qCorrection = 0;
        bool valid = false;
    };

    struct OutputGain
    {
        float current = 1.0f;
        float target = 1.0f;
        float step = 0.0f;
        int remaining = 0; ///< samples left of the running ramp
        int length = 0;    ///< ramp length in samples
    };

    /** Preparation path. Takes the spec (the argument is left empty); registers the shelf and the
        two SemFilters with it and the kernel with the coefficient worker. */
    explicit ToneBand (std::shared_ptr<core::SpecWrapper> spec);
    ~ToneBand() = default;

    ToneBand (const ToneBand&) = delete;
    ToneBand& operator= (const ToneBand&) = delete;

    /** Band thread. Clears every running state and forgets the applied snapshot: the band passes
        audio unchanged until the next apply. Designs stay. */
    void reset() noexcept;

    /** Band thread, once per block before process: applies `s` for rate `fs` unless it is the
        snapshot applied last (within 0.5 Hz). */
    void updateSettings (const ToneBandSettings& s, double fs) noexcept;

    /** Band thread: runs one matched section (mode 2, slot 0) of the given response type, frequency,
        Q and gain at `fs`, and ramps the output gain back to 1. */
    void setSingleSection (int responseType, float frequencyHz, float q, float gainDb, double fs) noexcept;

    /** Band thread: selects the snapshot's mode, designs it at `sampleRate` and retargets the output
        gain. A design that cannot be made leaves that mode's previous design in place. */
    void applySettings (const ToneBandSettings& s) noexcept;

    /** Band thread: designs section slot `slot` (0..3; others are ignored) at `sampleRate` in the
        given structure. A design the structure refuses leaves the slot as it was. */
    void setDesign (std::size_t slot, int responseType, int structure, int qCorrection, float frequencyHz,
                    float q, float gainDb, float x, float shape) noexcept;

    /** Band thread: sizes and clears the ladder states for `sampleRate` (modes 5 and 6). */
    void prepareLadders() noexcept;

    /** Band thread: filters the view in place and applies the output gain. An empty block
        touches nothing. */
    void process (core::dsp::DspBuffer& buffer) noexcept;

    /** Band thread: installs a state-space set designed on this thread as the kernel's current
        design, for `request` at `fs`; an invalid set returns the kernel to pass-through. */
    void commitKernelDesign (const core::dsp::modern_filter_detail::SarkkaStateSpaceSet& set,
                             const core::dsp::modern_filter_detail::SarkkaEqDesign& request, double fs) noexcept;

    /** The kernel request of a snapshot's mode-7 fields. Any thread; pure. */
    [[nodiscard]] static core::dsp::modern_filter_detail::SarkkaEqDesign kernelRequestFor (const ToneBandSettings& s) noexcept;

    /** Mode 7's analog sections of a snapshot at `fs` (44.1 kHz when fs <= 0), in radians per
        sample; returns how many were written (0..4). `cache` keeps the last elliptic prototype.
        Any thread; no allocation. */
    [[nodiscard]] static std::size_t kernelAnalogSections (const ToneBandSettings& s, double fs, EllipticPrototypeCache& cache,
                                                           std::span<core::dsp::modern_filter_detail::AnalogSection, 4> out) noexcept;

    /** The output gain target of a snapshot, with its level compensation. Any thread; pure. */
    [[nodiscard]] static float outputGainTargetFor (const ToneBandSettings& s) noexcept;

    // Members, in construction order; destroyed in reverse, the kernel first.
    std::shared_ptr<core::SpecWrapper> spec;
    std::array<ToneBandStage, 4> stages {};
    std::size_t stageCount = 0;
    std::array<ToneBandSection, 4> sections {};
    std::size_t activeSectionCount = 0;
    core::dsp::ModernOnePoleShelf<float> shelf;
    std::array<core::SpecWrappedSemFilter, 2> semFilters;
    ToneBandLadder ladder {};
    ToneBandCoupledLadder coupledLadder {};
    core::dsp::ModernSarkkaEqKernel<float, 20> sarkkaKernel;
    EllipticPrototypeCache sectionDesignScratch {};
    core::dsp::modern_filter_detail::EllipticPrototypeCacheDouble kernelPrototypeCache {};
    KernelRequest kernelApplied {}; ///< what mode 7 last applied (the section bank's record)
    Schedule schedule {};
    std::size_t sectionCount = 0;
    DynamicSectionCache dynamicSectionCache {};
    ToneBandSettings appliedSettings {};
    int mode = 0;
    OutputGain outputGain {};
    double rampSampleRate = 0.0;
    double sampleRate = 44100.0;
    double ladderSampleRate = 0.0;
    double appliedSampleRate = 0.0;
    float ladderCutoffHz = 1000.0f;
    float ladderResonance = 0.0f;
    float coupledCutoffHz = 1000.0f;
    float coupledResonance = 0.0f;
    bool hasApplied = false;

private:
    void processModes (const core::dsp::DspBuffer& view) noexcept;
    void processStages (const core::dsp::DspBuffer& view) noexcept;
    void processSections (const core::dsp::DspBuffer& view) noexcept;
    void clearRunawaySectionStates() noexcept;
    void processSemFilters (const core::dsp::DspBuffer& view) noexcept;
    void processLadder (const core::dsp::DspBuffer& view) noexcept;
    void processCoupledLadder (const core::dsp::DspBuffer& view) noexcept;
    void applyOutputGain (const core::dsp::DspBuffer& view) noexcept;

    void retargetOutputGain (float value) noexcept;
    void takeRampLength (double fs) noexcept;
    void clearSchedule() noexcept;
    void applySections (const ToneBandSettings& s) noexcept;
    void applyAllpassBell (const ToneBandSettings& s) noexcept;
    void redesignSections (const ToneBandSettings& s, std::span<const core::dsp::modern_filter_detail::AnalogSection> analog) noexcept;
    void applyImaginaryZeroSections (const ToneBandSettings& s, std::span<const core::dsp::modern_filter_detail::AnalogSection> analog) noexcept;
    void installSection (std::size_t slot, const MatchedSectionDesign& design, int structure, int qCorrection) noexcept;
    void applySemFilters (const ToneBandSettings& s) noexcept;
    void applyLadder (const ToneBandSettings& s) noexcept;
    void applyKernel (const ToneBandSettings& s) noexcept;
    void processKernel (const core::dsp::DspBuffer& view) noexcept;
    void applyCoupledLadder (const ToneBandSettings& s) noexcept;
};
} // namespace Tessel2
