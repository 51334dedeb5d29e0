#pragma once

#include "chain/SpectralDynamicEq.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/crossover/DynamicMinimumPhaseThreeWayCrossover.h"
#include "dsp/resampling/fft/RealFFT.h"
#include "dsp/tone/SarkkaToneFilters.h"
#include "dsp/tone/TapeEqBank.h"
#include "dsp/tone/ToneBand.h"
#include "metering/TonalResponseCurve.h"
#include "metering/TripleBuffer.h"
#include "processor/Processor.h"
#include "runtime/threads/Thread.h"

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Tessel2
{
/** The thread "Tessel2 tonal response", which draws the page's tonal response curve: magnitude
    in dB and a phase value at 512 log-spaced points from 5 Hz to 20 kHz for the current tone
    controls, Clean band, tape EQ, DC filter, dynamic EQ bands and the band gains of the chain's
    two dynamic crossovers. It never touches audio: every
    filter it runs is a private copy.

    The static part (tone controls, Clean band, tape EQ) is measured once per settings change:
    an impulse through the copies and a 16384-point FFT, cached. The fast-changing parts (DC
    filter, dynamic EQ bands, crossover gains) are evaluated analytically on every request.

    Threads: the writer (the editor's feed on the message thread) fills `requests.writeSlot()`,
    calls `requests.publish()` and then `wake()`; the reader takes curves with `curves.read()`.
    Both are lock-free three-slot exchanges, so neither side ever waits for a computation.
    Construction and destruction run on the message thread. */
class Processor::FrequencyResponseProcessor final : public soda::Thread
{
public:
    static constexpr int pointCount = 512;
    static constexpr int fftOrder = 14;
    static constexpr int fftSize = 1 << fftOrder;
    static constexpr int stateSpaceDelay = 11;

    /** What decides the cached static curve. */
    struct CurveSettings
    {
        SarkkaToneFilters::ToneSettings tone {};
        TapeEqBank::Parameters tape {};
        float cleanGainDb = 0.0f;
        bool dcFilter = false;
        bool bypass = true;
        bool sixBandTone = false;
        double chainSampleRate = 44100.0;

        /** Flags equal, floats approximately equal (soda::isSameRampTarget), rates within 0.5 Hz.
            Any thread; pure. */
        [[nodiscard]] bool approximatelyEquals (const CurveSettings& other) const noexcept;
    };

    static constexpr int maximumDynamicBands = 32;

    /** One request of the writer. */
    struct Request
    {
        CurveSettings settings {};
        std::array<float, maximumDynamicBands> bandFrequencyHz {};
        std::array<float, maximumDynamicBands> bandGainDb {};
        std::array<float, maximumDynamicBands> bandQ {};
        std::array<bool, maximumDynamicBands> bandEnabled {};
        std::array<float, 6> gainsA { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
        std::array<float, 6> gainsB { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
        float mixA = 0.0f;
        double sampleRate = 44100.0;
        std::uint64_t revision = 0;
        bool active = false;
        bool dynamicEqOn = false;
        bool crossoverAOn = false;
        bool crossoverBOn = false;
    };

    /** One finished curve. Point j belongs to f(j) = 5 * 4000^(j / 511) Hz; a phaseY of 0.5 is
        zero phase, 2 means no phase. The telemetry writer's record (metering/). */
    using Curve = TonalResponseCurve;
    static_assert (Curve::pointCount == pointCount);

    /** What the editor's tonal-response feed keeps between its ticks
        (processor/telemetry/TonalResponseFeed.h): the chain's display states waiting for their
        delays, the state last applied and what the last request carried. It lives as long as
        this object, so a new editor starts it afresh. Message thread only; this thread never
        reads it. */
    struct FeedState
    {
        /** Each queue keeps at most this many entries (the oldest go). */
        static constexpr std::size_t queueLimit = 256;

        struct CalmEntry
        {
            double dueMs = 0.0;
            SpectralDynamicEq::Snapshot snapshot {};
            bool active = false;
        };
        struct SilkEntry
        {
            double dueMs = 0.0;
            std::array<float, 6> gains {};
            float cleanReadout = 0.0f;
            bool active = false;
        };
        struct MultiEntry
        {
            double dueMs = 0.0;
            std::array<float, 6> gains {};
            bool active = false;
        };
        struct Delays
        {
            float calmMs = 0.0f;
            float silkMs = 0.0f;
            float multiMs = 0.0f;
        };

        std::deque<CalmEntry> calmBandQueue;
        std::deque<SilkEntry> silkGainQueue;
        std::deque<MultiEntry> multiGainQueue;

        /** The entries last applied. */
        SpectralDynamicEq::Snapshot calm {};
        bool calmActive = false;
        std::array<float, 6> silkGains { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
        float cleanReadout = 0.0f;
        bool silkActive = false;
        std::array<float, 6> multiGains { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
        bool multiActive = false;

        /** The active-chain key of the previous tick. */
        std::uint64_t lastChainKey = 0;
        /** The delays and display key of the last record pushed; none after a chain change. */
        std::optional<Delays> lastDelays;
        std::uint64_t lastDisplayKey = 0;

        /** What the last request carried (meaningful once `requestSent` was set). */
        CurveSettings lastSettings {};
        double lastSampleRate = 0.0;
        bool lastActive = false;
        /** Requests made so far; the next one carries this plus one as its revision. */
        std::uint64_t jobNumber = 0;
        /** The revision of the last curve taken. */
        std::uint64_t lastCurveRevision = 0;
    };

    /** Message thread. `telemetryWanted` is asked (from this thread) before each computation and
        before each publication; it must be safe to call from any thread. Starts the thread. */
    explicit FrequencyResponseProcessor (std::function<bool()> telemetryWanted);
    /** Message thread: stops and joins the thread. */
    ~FrequencyResponseProcessor() override;

    /** Writer: tells the thread that a request was published. Any thread. */
    void wake() { signal(); }

    /** The request exchange: the message thread writes, this thread reads. */
    TripleBuffer<Request> requests;
    /** The curve exchange: this thread writes, the message thread reads. */
    TripleBuffer<Curve> curves;

    /** Message thread only: a request was sent since the editor was created. */
    bool requestSent = false;

    /** Message thread only: the feed's state. */
    FeedState feed;

    /** How many static curves (impulse and FFT) were computed. Any thread. */
    [[nodiscard]] std::uint64_t getStaticCurveCount() const noexcept { return staticCurveCount.load (std::memory_order_acquire); }

    /** The grid frequency of point j in Hz. Pure. */
    [[nodiscard]] static double gridFrequency (int j) noexcept;
    /** A phase angle as the page's phase value (0.5 at zero phase). Pure. */
    [[nodiscard]] static float phaseY (double radians) noexcept;

    /** The computation of one request, as the thread runs it; public for the benchmark. This
        thread only (or a caller that owns the object while the thread is stopped). */
    void computeCurve (const Request& request, Curve& curve);

private:
    void run() override;
    void computeStaticCurve (const Request& request);
    void analyticPass (const Request& request, Curve& curve) const noexcept;

    std::function<bool()> isTelemetryWanted;
    std::shared_ptr<core::SpecWrapper> monoSpec;
    std::shared_ptr<core::SpecWrapper> stereoSpec;
    TapeEqBank tapeEq;
    ToneBand cleanBand;
    // The display's own crossovers, never the chain's.
    core::dsp::DynamicMinimumPhaseThreeWayCrossover<float, 2> crossoverA;
    core::dsp::DynamicMinimumPhaseThreeWayCrossover<float, 2> crossoverB;
    std::vector<float> impulse;
    double sampleRate = 44100.0;
    RealFFT::Pointer fft;
    std::vector<float> fftWork;
    std::unique_ptr<SarkkaToneFilters::SarkkaProcessState> toneState;

    std::array<float, pointCount> cachedDb {};
    std::array<float, pointCount> cachedPhaseY {};
    CurveSettings cachedSettings {};
    double cachedSampleRate = 0.0;
    bool cacheValid = false;
    std::uint64_t lastRevision = 0;
    std::atomic<std::uint64_t> staticCurveCount { 0 };
};
} // namespace Tessel2
