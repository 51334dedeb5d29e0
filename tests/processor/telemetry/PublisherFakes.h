/*
 * Fakes for the two sides of the editor state publisher: one answers its questions from plain
 * fields, the other records what it sends out. A test sets fields, calls tick and reads the
 * recorded vectors. Records such as the meter are returned again on each read, while the missing
 * path, the reference telemetry and the tonal curve are handed out once, and a reduction maximum
 * falls to zero when read. Returned record pointers lead into the fake's own fields, so they
 * follow later changes to those fields and must not outlive the fake.
 */
#pragma once

#include "processor/telemetry/EditorStatePublisher.h"

#include <juce_gui_basics/juce_gui_basics.h>


#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace t2test
{
/** Producers as plain fields: a record that is set is what its buffer holds (the same one again
    on every take, as a triple buffer answers when nothing new arrived). */
class FakeSources : public Tessel2::StatePublisherSources
{
public:
    // Reference track.
    std::optional<std::string> missingPath;
    bool comparing = false;
    // Holds its own revision, separate from statusRevision. A test that sets just the counter
    // leaves the two different until a missing path is taken, which rebuilds this object from the
    // counter.
    Miro::Json::Value status = Miro::Json::Object { { "status", "empty" }, { "revision", std::int64_t { 0 } } };
    // Compared with the caller's last revision in referenceStatus; while the two are equal the
    // status is not handed out.
    std::uint64_t statusRevision = 0;
    /** Handed out once by readReferenceTelemetry, as the reference's exchange does. */
    std::optional<Tessel2::ReferenceAudio::TelemetryRecord> newReferenceTelemetry;
    // Counts the calls, including those that found no path.
    int missingPathTakes = 0;

    // Metering.
    bool metering = true;
    std::optional<Tessel2::MeterSnapshotRecord> meter;
    // One entry per reduction, each set back to 0 as takeReductionMaximum returns it.
    std::array<float, 8> maxima {};
    Tessel2::PublishedRevisions revisions;
    std::uint64_t preparation = 1;
    std::uint64_t chainsReady = 1;
    bool legacy = false;
    bool truePeak = false;
    std::uint64_t chainKey = 1 * 4 + 1;
    std::int32_t latency = 0;
    Tessel2::PreparedChain::LegacyMeterReadouts legacyReadouts;
    bool captureEnabled = true;

    std::optional<Tessel2::PlcTelemetryFrame> plc;
    std::uint64_t epoch = 0;
    std::optional<Tessel2::StereoRecord> legacyStereo;
    std::optional<Tessel2::StereoRecord> normalStereo;
    double normalStereoRate = 48000.0;
    std::optional<Tessel2::LevelRecord> normalLevel;
    std::optional<Tessel2::LevelRecord> legacyLevel;
    std::optional<Tessel2::SpectrumTelemetryFrame> spectrum;
    std::optional<Tessel2::SpectrumTelemetryFrame> referenceSpectrum;
    std::optional<Tessel2::SaturationTelemetryFrame> saturation;
    /** Handed out once by runTonalResponse. */
    std::optional<Tessel2::TonalResponseCurve> newTonal;
    // Keeps the last curve alive after newTonal is emptied, because runTonalResponse returns a
    // pointer to it.
    Tessel2::TonalResponseCurve tonalHeld;

    /** Called at the start of `meteringActive` (a test makes it throw). */
    std::function<void()> onMeteringAsked;

    std::optional<std::string> takeMissingReferencePath() override
    {
        ++missingPathTakes;
        auto taken = std::move (missingPath);
        // A moved-from optional still counts as set, so without the reset the next take would hand
        // out a path again.
        missingPath.reset();
        // The counter is raised and written into the status in one step, so a later
        // referenceStatus call sees a change. With statusRevision at 4, both become 5. A take that
        // finds no path leaves the status as it was.
        if (taken)
            status = Miro::Json::Object { { "status", "empty" }, { "revision", static_cast<std::int64_t> (++statusRevision) } };
        return taken;
    }
    bool referenceComparing() override { return comparing; }
    // Answers when the caller's revision differs from the current one, and writes the current one
    // back so that the next call returns nothing. A caller starting at 0 gets no status while
    // statusRevision is still 0.
    std::optional<Miro::Json::Value> referenceStatus (std::uint64_t& lastRevision) override
    {
        if (lastRevision == statusRevision)
            return std::nullopt;
        lastRevision = statusRevision;
        return status;
    }
    bool readReferenceTelemetry (Tessel2::ReferenceAudio::TelemetryRecord& record) override
    {
        // On false the caller's record is left untouched.
        if (! newReferenceTelemetry)
            return false;
        record = *newReferenceTelemetry;
        newReferenceTelemetry.reset();
        return true;
    }

    bool meteringActive() override
    {
        // Runs before the answer is given, so a throwing hook leaves the caller without one.
        if (onMeteringAsked)
            onMeteringAsked();
        return metering;
    }
    const Tessel2::MeterSnapshotRecord* readMeterSnapshot() override { return meter ? &*meter : nullptr; }
    // Returns the old maximum and leaves 0, so two reads in a row give, say, 7 and then 0. The
    // index is not checked and must be 0 to 7.
    float takeReductionMaximum (int index) override { return std::exchange (maxima[static_cast<std::size_t> (index)], 0.0f); }
    Tessel2::PublishedRevisions& publishedRevisions() override { return revisions; }
    std::uint64_t preparationGeneration() override { return preparation; }
    std::uint64_t chainsReadyGeneration() override { return chainsReady; }
    bool legacyEngineActive() override { return legacy; }
    bool truePeakEnabled() override { return truePeak; }
    std::uint64_t activeChainKey() override { return chainKey; }
    std::int32_t reportedLatencySamples() override { return latency; }
    Tessel2::PreparedChain::LegacyMeterReadouts readLegacyMeterReadouts() override { return legacyReadouts; }
    bool gainReductionCaptureEnabled() override { return captureEnabled; }

    const Tessel2::PlcTelemetryFrame* readPlcFrame() override { return plc ? &*plc : nullptr; }
    std::uint64_t meteringEpoch() override { return epoch; }
    const Tessel2::StereoRecord* readLegacyStereo() override { return legacyStereo ? &*legacyStereo : nullptr; }
    // The first argument is ignored. Without a record, both outputs keep the values the caller
    // gave them.
    bool readNormalStereo (std::uint64_t, Tessel2::StereoRecord& record, double& rate) override
    {
        if (! normalStereo)
            return false;
        record = *normalStereo;
        rate = normalStereoRate;
        return true;
    }
    const Tessel2::LevelRecord* readLevelRecord (bool legacyEngine) override
    {
        // Has to be a reference: the returned pointer must lead to the member, and a local copy
        // would be gone on return.
        auto& r = legacyEngine ? legacyLevel : normalLevel;
        return r ? &*r : nullptr;
    }
    const Tessel2::SpectrumTelemetryFrame* readSpectrum() override { return spectrum ? &*spectrum : nullptr; }
    const Tessel2::SpectrumTelemetryFrame* readReferenceSpectrum() override { return referenceSpectrum ? &*referenceSpectrum : nullptr; }
    const Tessel2::SaturationTelemetryFrame* readSaturation() override { return saturation ? &*saturation : nullptr; }
    const Tessel2::TonalResponseCurve* runTonalResponse (std::uint64_t, bool) override
    {
        if (! newTonal)
            return nullptr;
        // The curve is copied before newTonal is reset, so the pointer stays valid. The next call
        // returns null until a test sets a new curve; both arguments are ignored.
        tonalHeld = *newTonal;
        newTonal.reset();
        return &tonalHeld;
    }
};

/** An editor whose page is ready and shown, with a bridge that records what it is given and
    lets every frame through unless told otherwise. */
class FakeEditor : public juce::Component, public Tessel2::StatePublisherEditor
{
public:
    // One binary frame as passed in, with the descriptor that was returned for it.
    struct Published
    {
        std::string channel;
        std::vector<std::byte> payload;
        Miro::Json::Value metadata;
        Miro::Json::Value descriptor;
    };
    // An alert is stored, not shown; nothing runs done until a test calls it with a result.
    struct Alert
    {
        juce::MessageBoxOptions options;
        std::function<void (int)> done;
    };

    bool showing = true;
    bool visibleToPage = true;
    bool rendering = true;
    bool browser = true;
    bool visibilitySent = true;
    bool gainReductionView = false;
    std::uint64_t clearToken = 0;
    // Copied out on each take and not cleared, so it is offered again until a test resets it.
    std::optional<Tessel2::GainReductionSnapshot> snapshot;
    std::vector<std::pair<juce::String, float>> parameters;
    // Handed out by reference, so entries written through sentParamValues remain here for later
    // ticks.
    std::unordered_map<juce::String, Miro::Json::Value> cache;
    std::uint32_t tickCount = 0;
    bool telemetryAllowed = true;
    bool gainReductionAllowed = true;

    int fileDropInstalls = 0;
    int visibilityUpdates = 0;
    std::vector<Miro::Json::Value> paramFrames;
    std::vector<Miro::Json::Value> hostFrames;
    std::vector<Published> published;
    std::vector<Alert> alerts;
    std::vector<juce::String> browsed;
    std::vector<juce::String> logLines;

    void installFileDrop() override { ++fileDropInstalls; }
    bool editorShowing() override { return showing; }
    void updateVisibilityAndMetering() override { ++visibilityUpdates; }
    bool pageVisible() override { return visibleToPage; }
    bool renderingStarted() override { return rendering; }
    bool hasBrowser() override { return browser; }
    bool lastVisibilitySent() override { return visibilitySent; }
    bool gainReductionViewEnabled() override { return gainReductionView; }
    std::uint64_t gainReductionClearToken() override { return clearToken; }
    bool takeGainReductionSnapshot (Tessel2::GainReductionSnapshot& into) override
    {
        if (! snapshot)
            return false;
        into = *snapshot;
        return true;
    }
    void forEachParameter (const std::function<void (const juce::String&, float)>& visit) override
    {
        for (const auto& [id, value] : parameters)
            visit (id, value);
    }
    std::unordered_map<juce::String, Miro::Json::Value>& sentParamValues() override { return cache; }
    std::uint32_t& paramTickCount() override { return tickCount; }

    void sendParamValues (Miro::Json::Value values) override { paramFrames.push_back (std::move (values)); }
    bool canPublishBinaryFrame (const std::string& channel) override
    {
        // Any channel name other than "telemetry" follows gainReductionAllowed.
        return channel == "telemetry" ? telemetryAllowed : gainReductionAllowed;
    }
    Miro::Json::Value publishBinaryFrame (const std::string& channel, std::vector<std::byte> payload,
                                          const Miro::Json::Value& metadata) override
    {
        // The revision is the frame's place in published, counted over all channels together: a
        // telemetry frame that follows one telemetry and one other frame gets 3. The payload's
        // size is read here because the payload is moved away below.
        Miro::Json::Value descriptor = Miro::Json::Object {
            { "channel", channel },
            { "revision", static_cast<std::int64_t> (published.size() + 1) },
            { "url", "tessel2://app/__t2_binary/" + channel },
            { "byteLength", static_cast<std::int64_t> (payload.size()) },
            { "metadata", metadata },
        };
        published.push_back ({ channel, std::move (payload), metadata, descriptor });
        return descriptor;
    }
    void sendHostFrame (Miro::Json::Value frame) override { hostFrames.push_back (std::move (frame)); }

    // The editor is itself the component, which is why an alert's associated component can be
    // compared with its address.
    juce::Component& promptComponent() override { return *this; }
    void showAlert (const juce::MessageBoxOptions& options, std::function<void (int)> done) override
    {
        alerts.push_back ({ options, std::move (done) });
    }
    void browseReference (const juce::String& path) override { browsed.push_back (path); }
    void log (const juce::String& line) override { logLines.push_back (line); }

    /** The "telemetry" frames published so far. */
    [[nodiscard]] std::vector<const Published*> telemetryFrames() const
    {
        // The pointers lead into published, so another publish may invalidate them when that
        // vector grows.
        std::vector<const Published*> frames;
        for (const auto& p : published)
            if (p.channel == "telemetry")
                frames.push_back (&p);
        return frames;
    }
    /** The state frame of the last "telemetry" frame. */
    [[nodiscard]] const Miro::Json::Value& lastFrame() const
    {
        // The list is local, but its pointers lead into published, so the returned reference
        // survives this call and holds until the next publish. With no telemetry frame it throws,
        // which fails the test instead of reading from an empty list.
        const auto frames = telemetryFrames();
        if (frames.empty())
            throw std::logic_error ("no telemetry frame was published");
        return *frames.back()->metadata.find ("frame");
    }
};

/** A publisher over fresh fakes. */
struct PublisherFixture
{
    FakeSources sources;
    FakeEditor editor;
    // Declared last because it is built from references to the two fakes above; members are
    // destroyed in reverse order, so it also goes before them.
    Tessel2::EditorStatePublisher publisher { sources, editor };
};
} // namespace t2test
