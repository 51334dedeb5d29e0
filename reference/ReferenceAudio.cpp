/*
 * Plays a stretch of a reference audio file in place of the plug-in's output and measures both. A
 * load, from loadFile or a restored state, runs decode on the loader worker, which stores the
 * source and requests a loop; makeLoop builds it and renderBlock picks it up. Analysis runs on a
 * second worker and may replace the first loop with one on bars or beats. Two generation counters
 * tell running jobs that they are out of date, and the mutex guards status, source and selection.
 * The audio thread takes no mutex: it gets the loop through an atomic pointer and two hazard
 * slots.
 */
#include "reference/ReferenceAudio.h"

#include "metering/LevelStatistics.h"
#include "reference/ReferenceDecoder.h"
#include "reference/ReferenceLoopBuilder.h"
#include "reference/audio/Reader.h"

#include "runtime/core/UncaughtExceptions.h"
#include "runtime/reflect/Reflect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace Tessel2
{
namespace
{
constexpr double rateTolerance = 0.01;
constexpr double mixSeconds = 0.015;

/** The loop's sample for a scratch channel at a frame; a stereo loop feeds a mono scratch with
    the mean of its two channels. */
inline float loopSample (const ReferenceAudio::Loop& loop, int scratchChannel, int scratchChannels, int frame) noexcept
{
    const auto& samples = loop.samples;
    const int loopChannels = samples.getNumChannels();
    if (scratchChannels == 1 && loopChannels == 2)
        return 0.5f * (samples.getReadPointer (0)[frame] + samples.getReadPointer (1)[frame]);
    // The limit on the channel index lets a mono loop feed both channels of a stereo scratch.
    return samples.getReadPointer (std::min (scratchChannel, loopChannels - 1))[frame];
}

inline bool isPlayable (const ReferenceAudio::Loop* loop) noexcept
{
    return loop != nullptr && ! loop->samples.isEmpty();
}

/** Correlation of the first and last channel, 0 when undefined; a mono piece correlates with
    itself. */
float correlationOf (const core::dsp::DspBuffer& piece) noexcept
{
    const int n = piece.getNumSamples();
    const float* a = piece.getReadPointer (0);
    const float* b = piece.getReadPointer (piece.getNumChannels() - 1);
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (int i = 0; i < n; ++i)
    {
        ab += static_cast<double> (a[i]) * b[i];
        aa += static_cast<double> (a[i]) * a[i];
        bb += static_cast<double> (b[i]) * b[i];
    }
    const double root = std::sqrt (aa * bb);
    // Written as a negated comparison so that a NaN in the input ends here too, along with
    // silence.
    if (! (root > 1.0e-12))
        return 0.0f;
    return static_cast<float> (std::clamp (ab / root, -1.0, 1.0));
}

Miro::Json::Value timesValue (const std::vector<double>& times)
{
    Miro::Json::Array array;
    array.reserve (times.size());
    for (const double t : times)
        array.emplace_back (t);
    return array;
}

/** The default reader: the system's audio file reader. */
class FileReader final : public ReferenceAudio::DecodeReader
{
public:
    // Copies the format into the base class's fields, which is where users of a DecodeReader find
    // it. The reader is dereferenced at once and must not be null; openFileReader tests it first.
    explicit FileReader (std::unique_ptr<core::audio::Reader> r) : reader (std::move (r))
    {
        sampleRate = reader->sampleRate;
        numChannels = reader->numChannels;
        lengthInSamples = reader->lengthInSamples;
    }

    bool read (float* const* destChannels, int channels, std::int64_t startFrame, int frames) override
    {
        return reader->read (destChannels, channels, startFrame, frames);
    }

private:
    std::unique_ptr<core::audio::Reader> reader;
};

std::int64_t freshSeed()
{
    std::random_device device;
    return static_cast<std::int64_t> ((static_cast<std::uint64_t> (device()) << 32) ^ device());
}

/** A file that is not there for the decoder: an empty path, one that cannot be reached or read,
    or a folder. */
bool isMissing (const std::string& path)
{
    if (path.empty())
        return true;
    std::error_code error;
    // The error_code form reports a failure instead of throwing. Folders are ruled out here
    // because they can pass the read test below.
    const auto status = std::filesystem::status (path, error);
    if (error || ! std::filesystem::exists (status) || std::filesystem::is_directory (status))
        return true;
    return ::access (path.c_str(), R_OK) != 0;
}
} // namespace

std::unique_ptr<ReferenceAudio::DecodeReader> ReferenceAudio::openFileReader (const std::string& path)
{
    auto reader = core::audio::openReader (path);
    if (reader == nullptr)
        return nullptr;
    return std::make_unique<FileReader> (std::move (reader));
}

//==============================================================================
void ReferenceAudio::GainRamp::restart (int lengthSamples) noexcept
{
    rampSamples = std::max (1, lengthSamples);
    remaining = 0;
    current = target = 1.0f;
    step = 0.0f;
}

// Turns decibels into a gain held between -24 and +24 dB (the constant is the gain at -24 dB) and
// ramps to it. A value that is not finite counts as 0 dB. A change starts a new ramp from the gain
// in force, even in the middle of another one, so the level does not jump. The ramp's state
// carries over from block to block.
void ReferenceAudio::GainRamp::process (const core::dsp::DspBuffer& block, float gainDb) noexcept
{
    if (! std::isfinite (gainDb))
        gainDb = 0.0f;
    const float g = gainDb < -24.0f ? 0.063095726f : std::pow (10.0f, std::min (gainDb, 24.0f) / 20.0f);
    if (std::abs (g - target) > 1.0e-7f)
    {
        target = g;
        remaining = std::max (1, rampSamples);
        step = (target - current) / static_cast<float> (remaining);
    }

    const int n = block.getNumSamples();
    const int channels = block.getNumChannels();
    for (int i = 0; i < n; ++i)
    {
        if (remaining > 0)
        {
            --remaining;
            // The last step takes the target itself, so rounding from the repeated additions does
            // not remain.
            current = remaining == 0 ? target : current + step;
        }
        for (int ch = 0; ch < channels; ++ch)
        {
            float& x = block.getWritePointer (ch)[i];
            // The limit to full scale comes after the gain, so a boost can clip the reference: a
            // sample of 0.5 at +12 dB would be 1.99 and becomes 1.
            x = std::clamp (x * current, -1.0f, 1.0f);
        }
    }
}

//==============================================================================
ReferenceAudio::ReferenceAudio (std::shared_ptr<core::SpecWrapper> specToUse)
    : ReferenceAudio (std::move (specToUse), Options {})
{
}

ReferenceAudio::ReferenceAudio (std::shared_ptr<core::SpecWrapper> specToUse, Options options)
    : referenceMeter (specToUse),
      referenceLevelMeter (specToUse),
      spec (std::move (specToUse)),
      analysisFunction (std::move (options.analysis)),
      readerFactory (std::move (options.openReader)),
      loopRequested (std::move (options.loopRequested)),
      loopChunk (std::move (options.loopChunk)),
      random (options.randomSeed.has_value() ? *options.randomSeed : freshSeed())
{
    // The warm-up only fetches the beat model early: without its thread the analysis still
    // fetches the model when it needs it, and an exception must not leave the processor's
    // constructor for the host.
    core::invokeCatching ("starting the beat model's warm-up", [&] {
        warmup = options.makeWarmup ? options.makeWarmup()
                                    : std::make_unique<se::inference::models::Warmup> (
                                          std::initializer_list<se::inference::models::Model> {
                                              se::inference::models::Model::beatThis });
    });

    if (! readerFactory)
        readerFactory = openFileReader;
    status = Miro::Json::Object { { "status", "empty" }, { "revision", countValue (0) } };

    referenceMeter.windowMilliseconds = { 400.0, 4000.0 };
    referenceMeter.resetWindows();
    configureGatedLookbackMeter (referenceLevelMeter);
    // This is 15 ms at 44100 Hz, rounded up, and holds until prepare sets the length for the
    // host's rate.
    gainRamp.restart (662);
}

ReferenceAudio::~ReferenceAudio()
{
    // A job checks the generations under the mutex before it publishes or queues a loop, so
    // after this no job queues anything; the running ones stop at their next check.
    {
        const std::scoped_lock lock (mutex);
        ++loadGeneration;
        ++loopGeneration;
    }
    // Jobs capture this object: they are dropped or finished before the members go.
    loaderPool.cancelPendingAndWait();
    // Drained second on purpose: decode submits its analysis job after releasing the mutex, so a
    // late one can still enter this pool until the loader has finished.
    analysisPool.cancelPendingAndWait();
}

//==============================================================================
Miro::Json::Value ReferenceAudio::countValue (std::uint64_t count)
{
    if (count < (std::uint64_t { 1 } << 63))
        return static_cast<std::int64_t> (count);
    return static_cast<double> (count);
}

bool ReferenceAudio::supportsFile (const juce::File& file)
{
    // Judges by the text after the last dot of the whole path, without opening the file; decode
    // finds out whether the content can be read.
    const auto fullPath = file.getFullPathName();
    const int dot = fullPath.lastIndexOfChar ('.');
    if (dot < 0)
        return false;
    return core::audio::supportsExtension (fullPath.substring (dot + 1).toStdString());
}

void ReferenceAudio::loadFile (const juce::File& file, bool restore)
{
    if (! supportsFile (file))
    {
        reportError ("Choose WAV, AIFF, MP3, M4A or FLAC.", loadGeneration.load());
        return;
    }

    // Raising both counters makes running decode, analysis and loop jobs stop at their next check.
    // The earlier source and published loop stay until decode replaces or clears them, so an
    // earlier reference can go on playing while the new file loads.
    const std::uint64_t g = ++loadGeneration;
    ++loopGeneration;
    {
        const std::scoped_lock lock (mutex);
        restoreSelection = restore;
        missingPath.clear();
        setStatusLocked ("status", "loading");
        setStatusLocked ("error", "");
        setStatusLocked ("revision", nextRevisionLocked());
    }
    loaderPool.submit ([this, file, name = file.getFileName(), g] { decode (file, name, g); });
}

void ReferenceAudio::select (double start, double end)
{
    if (! std::isfinite (start) || ! std::isfinite (end))
        return;

    const std::scoped_lock lock (mutex);
    if (source == nullptr)
        return;
    const double duration = source->duration();
    // A selection spans at least one sample inside the file. With 10 s of audio, a start of 12 is
    // pulled back to one sample before the end, and an end of 3 becomes the start plus one sample.
    // The status takes the new times from makeLoop, once the loop is published.
    const double sample = 1.0 / source->sampleRate;
    const double first = start < 0.0 ? 0.0 : std::min (start, duration - sample);
    const double last = end < first + sample ? first + sample : std::min (end, duration);
    loopStart = first;
    loopEnd = last;
    requestLoopLocked (source, first, last);
}

std::pair<double, double> ReferenceAudio::chooseDefaultLoop (double duration, const std::vector<double>& grid,
                                                             std::uint64_t unitsPerLoop, juce::Random& generator)
{
    const double length = std::min (0.5 * duration, 8.0);
    // Drawn even when a grid candidate replaces it, so that a seed gives one sequence of draws.
    const double u = generator.nextDouble();
    // Without a usable grid the loop is half the file, at most 8 s, placed near the middle: 60 s
    // of audio leave 52 s of room, so the start falls between 18.2 and 33.8 s.
    double start = std::max (0.0, (0.35 + 0.3 * u) * (duration - length));
    double end = std::min (start + length, duration);

    if (unitsPerLoop < grid.size())
    {
        std::vector<std::size_t> candidates;
        // A candidate must lie within the middle half of the file. With 60 s of audio, grid times
        // every 2 s and two units per loop, starts from 16 to 40 s qualify, because the start may
        // not come before 15 s nor the end after 45 s.
        for (std::size_t i = 0; i + unitsPerLoop < grid.size(); ++i)
            if (grid[i] >= 0.25 * duration && grid[i + unitsPerLoop] <= 0.75 * duration)
                candidates.push_back (i);
        if (! candidates.empty())
        {
            const int count = static_cast<int> (std::min<std::size_t> (candidates.size(), 0x7fffffff));
            const std::size_t i = candidates[static_cast<std::size_t> (generator.nextInt (count))];
            start = grid[i];
            end = grid[i + unitsPerLoop];
        }
    }
    return { start, end };
}

// The caller holds the mutex, since this changes the selection and draws from the shared
// generator. An empty grid, as decode passes, leaves the placement to the draw alone.
// selectionRate is set with the request so that prepare at the same rate does not ask for the loop
// again.
void ReferenceAudio::chooseRandom (std::shared_ptr<const Source> from, const std::vector<double>& grid,
                                   std::uint64_t unitsPerLoop)
{
    const auto [start, end] = chooseDefaultLoop (from->duration(), grid, unitsPerLoop, random);
    loopStart = start;
    loopEnd = end;
    selectionRate = hostRate.load();
    requestLoopLocked (std::move (from), start, end);
}

// The caller holds the mutex. Raising loopGeneration makes an unfinished loop job give up, so the
// latest request wins. The job owns a share of the source, which keeps its samples alive if
// another file replaces it meanwhile.
void ReferenceAudio::requestLoopLocked (std::shared_ptr<const Source> from, double start, double end)
{
    const std::uint64_t g = ++loopGeneration;
    if (loopRequested)
        loopRequested (g);
    loaderPool.submit ([this, from = std::move (from), g, start, end] { makeLoop (from, g, start, end); });
}

// Builds the loop without holding the mutex, so that status readers are not held up, and takes the
// mutex just to publish. The host rate is read once, so the whole loop is made for one rate even
// if prepare changes it during the build.
void ReferenceAudio::makeLoop (const std::shared_ptr<const Source>& from, std::uint64_t g, double start, double end)
{
    if (g != loopGeneration.load())
        return;
    const double rate = hostRate.load();
    std::shared_ptr<const Loop> loop;
    try
    {
        loop = ReferenceLoopBuilder::build (*from, rate, start, end, g, [this, g] {
            if (loopChunk)
                loopChunk();
            return g == loopGeneration.load();
        });
    }
    catch (const std::exception& e)
    {
        // reportError compares load generations, so it is given the source's generation and not g,
        // which counts loops.
        if (g == loopGeneration.load())
            reportError (e.what(), from->generation);
        return;
    }
    if (loop == nullptr)
        return;

    const std::scoped_lock lock (mutex);
    // The rate is compared as well as the generation: renderBlock would refuse a loop built for
    // the former rate, and prepare makes its own request for the new one.
    if (g != loopGeneration.load() || std::abs (rate - hostRate.load()) > rateTolerance)
        return; // the loop goes with `loop` once the mutex is released
    publishLoopLocked (loop);
    selectionRate = rate;
    setStatusLocked ("start", start);
    setStatusLocked ("end", end);
    setStatusLocked ("loopRevision", countValue (g));
    setStatusLocked ("revision", nextRevisionLocked());
}

void ReferenceAudio::decode (const juce::File& file, const juce::String& name, std::uint64_t g)
{
    if (g != loadGeneration.load())
        return;
    const std::string filePath = file.getFullPathName().toStdString();

    if (isMissing (filePath))
    {
        const std::scoped_lock lock (mutex);
        if (g != loadGeneration.load())
            return;
        // A missing file is kept apart from a decoding error: the reference is withdrawn and the
        // file's path is remembered for takeMissingPath. path itself is cleared there and not
        // here, so a state saved in between still carries it.
        comparing = false;
        publishedLoop = nullptr;
        collectRetiredLoopsLocked();
        source.reset();
        missingPath = filePath;
        status = Miro::Json::Object { { "status", "missing" },
                                      { "name", name.toStdString() },
                                      { "revision", nextRevisionLocked() } };
        return;
    }

    try
    {
        auto reader = readerFactory (filePath);
        if (reader == nullptr)
            throw std::runtime_error ("Could not decode audio file.");
        if (g != loadGeneration.load())
            return;

        auto decoded = ReferenceDecoder::decode (*reader, g, [this, g] { return g == loadGeneration.load(); });
        reader.reset();
        if (decoded.source == nullptr)
            return;

        // The overview is the largest part of the status: it is built before the mutex is taken.
        Miro::Json::Value overview;
        {
            Miro::Reflector::Context context;
            context.shape = 2;
            Miro::JsonReflector visitor (overview, context);
            Miro::reflect (visitor, decoded.overview);
        }
        std::shared_ptr<const Source> published = std::move (decoded.source);

        AnalysisJob job;
        {
            const std::scoped_lock lock (mutex);
            // Tested again under the mutex, because another load can have started while this file
            // was being decoded.
            if (g != loadGeneration.load())
                return;
            source = published;
            beats.clear();
            path = filePath;
            const double duration = published->duration();
            // The status is replaced as a whole, so the start, end and loop revision of the former
            // file disappear until the new loop is published.
            status = Miro::Json::Object { { "status", "analyzing" },
                                          { "name", name.toStdString() },
                                          { "duration", duration },
                                          { "overview", std::move (overview) },
                                          { "beats", Miro::Json::Array {} },
                                          { "bars", Miro::Json::Array {} },
                                          { "refinedBars", Miro::Json::Array {} },
                                          { "error", "" },
                                          { "revision", nextRevisionLocked() } };

            // A restored selection is trimmed to the file, so 5 to 20 s in a file of 12 s becomes
            // 5 to 12 s. One that is empty, or starts at or past the end, gives way to a random
            // loop.
            if (restoreSelection && loopStart < loopEnd && loopStart < duration)
            {
                loopStart = std::max (loopStart, 0.0);
                loopEnd = std::min (loopEnd, duration);
                selectionRate = hostRate.load();
                requestLoopLocked (published, loopStart, loopEnd);
            }
            else
            {
                chooseRandom (published, {}, 8);
            }

            job.source = published;
            job.loadGeneration = g;
            // Taken after the loop request above, so that publishAnalysis can tell whether another
            // loop was requested since.
            job.loopGeneration = loopGeneration.load();
            job.restoreSelection = restoreSelection;
            restoreSelection = false;
        }
        job.monoMix = std::move (decoded.monoMix);

        analysisPool.submit ([this, job = std::move (job)]() mutable {
            if (job.loadGeneration != loadGeneration.load() || ! analysisFunction)
                return;
            try
            {
                analysisFunction (*this, job);
            }
            catch (const std::exception& e)
            {
                reportError (std::string ("Beat detection: ") + e.what(), job.loadGeneration);
            }
        });
    }
    catch (const std::exception& e)
    {
        reportError (e.what(), g);
    }
}

void ReferenceAudio::publishAnalysis (const AnalysisJob& job, std::vector<double> beatTimes, std::vector<double> barTimes)
{
    const double duration = job.source->duration();
    std::erase_if (beatTimes, [duration] (double t) { return t > duration; });
    std::erase_if (barTimes, [duration] (double t) { return t > duration; });

    const std::scoped_lock lock (mutex);
    if (job.loadGeneration != loadGeneration.load())
        return;
    beats = beatTimes;
    setStatusLocked ("beats", timesValue (beatTimes));
    setStatusLocked ("bars", timesValue (barTimes));
    setStatusLocked ("refinedBars", timesValue (barTimes));
    setStatusLocked ("status", "ready");
    setStatusLocked ("revision", nextRevisionLocked());
    // The analysis replaces just the provisional loop. A restored selection stays, and so does a
    // loop requested since decode, by select or by prepare for a new rate, because either raised
    // loopGeneration. Two bars are preferred, and eight beats are used when no bars were found; a
    // grid too short for that falls back to a fresh random placement.
    if (! job.restoreSelection && loopGeneration.load() == job.loopGeneration)
    {
        if (! barTimes.empty())
            chooseRandom (job.source, barTimes, 2);
        else
            chooseRandom (job.source, beatTimes, 8);
    }
}

void ReferenceAudio::reportError (const std::string& message, std::uint64_t g)
{
    const std::scoped_lock lock (mutex);
    if (g != loadGeneration.load())
        return;
    // An error does not take away a source that is still loaded: the status then reads ready, with
    // the message beside it. Messages from a superseded load were already dropped above.
    setStatusLocked ("status", source != nullptr ? "ready" : "error");
    setStatusLocked ("error", message);
    setStatusLocked ("revision", nextRevisionLocked());
}

std::optional<Miro::Json::Value> ReferenceAudio::statusSnapshot (std::uint64_t& lastRevision)
{
    std::optional<Miro::Json::Value> copy;
    const std::scoped_lock lock (mutex);
    // The status, with its large overview, is copied just when its revision differs from the
    // caller's. The call also collects retired loops, so regular polling frees them away from the
    // audio thread.
    if (revision != lastRevision)
    {
        copy = status;
        lastRevision = revision;
    }
    collectRetiredLoopsLocked();
    return copy;
}

std::shared_ptr<const ReferenceAudio::Source> ReferenceAudio::getSource() const
{
    const std::scoped_lock lock (mutex);
    return source;
}

std::pair<double, double> ReferenceAudio::getSelection() const
{
    const std::scoped_lock lock (mutex);
    return { loopStart, loopEnd };
}

std::size_t ReferenceAudio::getNumLoopsKeptAlive() const
{
    const std::scoped_lock lock (mutex);
    return keepAlive.size();
}

void ReferenceAudio::setStatusLocked (std::string_view key, Miro::Json::Value value)
{
    status.ensureObject()[std::string (key)] = std::move (value);
}

Miro::Json::Value ReferenceAudio::nextRevisionLocked()
{
    return countValue (++revision);
}

void ReferenceAudio::prepare (double sampleRate, int channels, int block)
{
    const double ramp = std::ceil (0.015 * sampleRate);
    // The ramp is 662 samples at 44100 Hz. The checks come before the cast, because converting a
    // NaN or an oversized double to an integer is undefined.
    gainRampLength = std::isfinite (ramp) ? static_cast<std::int32_t> (std::clamp (ramp, 1.0, 1.0e7)) : 1;
    gainRamp.restart (gainRampLength);
    // Set before the mutex is taken below: a loop job that finishes in between already sees the
    // new rate and drops its loop.
    hostRate = sampleRate;

    const int c = std::clamp (channels, 1, 2);
    const int n = std::max (1, block);
    // The loudness meters run at the host rate rounded to a whole number of hertz (44100 for a
    // rate that is not finite and positive). A rate they cannot measure at leaves them
    // unprepared, reading their floor, never measuring at the previous rate.
    const double loudnessRate = std::isfinite (sampleRate) && sampleRate > 0.0 ? std::round (sampleRate) : 44100.0;
    for (auto* meter : { &sourceLoudness, &pluginLoudness })
    {
        if (! core::invokeCatching ("preparing the reference loudness (it reads nothing at this rate)",
                                    [&] { meter->prepare (c, loudnessRate); }))
            meter->unprepare();
    }
    scratch.setSize (c, n);

    // Audio is stopped: the playback state starts afresh and the next block takes over the
    // published loop again when its rate fits.
    currentLoop = previousLoop = nullptr;
    hazardA = nullptr;
    hazardB = nullptr;
    position = previousPosition = 0;
    mix = switchFade = 0.0f;
    metersLive = false;
    meterResetRequest = true;

    const std::scoped_lock lock (mutex);
    numChannels = c;
    blockSize = n;
    collectRetiredLoopsLocked();

    // A loop is made for one rate: a new rate re-makes the stored selection's loop.
    if (source != nullptr && ! (std::abs (selectionRate - sampleRate) <= rateTolerance))
    {
        // The negated test above also counts a NaN rate as changed. selectionRate is updated at
        // once, so a second prepare at the same rate does not request the loop again while it is
        // still being built.
        selectionRate = sampleRate;
        requestLoopLocked (source, loopStart, loopEnd);
    }
}

void ReferenceAudio::publishLoop (std::shared_ptr<const Loop> loop)
{
    const std::scoped_lock lock (mutex);
    publishLoopLocked (std::move (loop));
}

void ReferenceAudio::publishLoopLocked (std::shared_ptr<const Loop> loop)
{
    // The owner goes into keepAlive before the raw pointer is published, since the audio thread
    // takes no share of its own. Publishing null withdraws the reference.
    if (loop != nullptr && std::find (keepAlive.begin(), keepAlive.end(), loop) == keepAlive.end())
        keepAlive.push_back (loop);
    publishedLoop = loop.get();
    collectRetiredLoopsLocked();
}

void ReferenceAudio::collectRetiredLoops()
{
    const std::scoped_lock lock (mutex);
    collectRetiredLoopsLocked();
}

// A loop loses its owner here when it is neither published nor named in a hazard slot. The caller
// holds the mutex, which guards keepAlive.
void ReferenceAudio::collectRetiredLoopsLocked()
{
    const Loop* published = publishedLoop.load();
    const Loop* a = hazardA.load();
    const Loop* b = hazardB.load();
    std::erase_if (keepAlive, [&] (const std::shared_ptr<const Loop>& loop) {
        const Loop* l = loop.get();
        return l != published && l != a && l != b;
    });
}

//==============================================================================
void ReferenceAudio::resetMeasurements() noexcept
{
    referenceMeter.reset();
    referenceLevelMeter.reset();
    sourceLoudness.reset();
    pluginLoudness.reset();
}

// Works in this order: take over a newly published loop, read the loop into scratch, apply the
// gain, measure, then blend scratch into the output. The blend comes last so that the plug-in's
// loudness is measured on its own signal. Offline or passed-on blocks cut the reference at once,
// without a fade.
void ReferenceAudio::renderBlock (const core::dsp::DspBuffer& output, bool passOn, bool nonRealtime, float gainDb,
                                  const SpectrumFeed* spectrum) noexcept
{
    const int n = output.getNumSamples();
    const int hostChannels = output.getNumChannels();
    if (n <= 0 || hostChannels <= 0 || scratch.isEmpty())
        return;

    const bool suppress = passOn || nonRealtime;
    if (suppress)
        mix = 0.0f;

    // Hand-over: announce both loops in the hazard slots before checking that the candidate is
    // still the published one, so the collector cannot free it under us.
    const Loop* candidate = publishedLoop.load();
    // A new loop has to wait while a switch between two loops is still fading, because there is
    // room for one previous loop.
    if (candidate != currentLoop && previousLoop == nullptr)
    {
        if (candidate == nullptr && mix > 0.0f && ! suppress)
        {
            // The reference was withdrawn while audible: fade out on the current loop first.
        }
        else
        {
            // The playing loop goes into slot B before slot A is overwritten, so it is not left
            // without a slot between the two writes.
            hazardB.exchange (currentLoop);
            hazardA.exchange (candidate);
            if (handOverProbe != nullptr)
                handOverProbe (*this, handOverProbeContext);
            if (publishedLoop.load() != candidate)
            {
                // A newer loop arrived meanwhile: keep the current one and retry next block.
                hazardA.exchange (currentLoop);
                hazardB.exchange (nullptr);
            }
            else if (candidate != nullptr && currentLoop != nullptr && mix > 0.0f && comparing.load() && ! suppress
                     && std::abs (candidate->sampleRate - currentLoop->sampleRate) < rateTolerance)
            {
                // The audible case: the old loop fades into the new one, which starts at its
                // beginning. The old loop stays announced in slot B until the fade is over.
                previousLoop = currentLoop;
                previousPosition = position;
                switchFade = 0.0f;
                currentLoop = candidate;
                position = 0;
                meterResetRequest = true;
            }
            else
            {
                // The loop changes at once, either because the reference is not being heard or
                // because the two loops have different rates and cannot be blended sample by
                // sample.
                previousLoop = nullptr;
                switchFade = 0.0f;
                currentLoop = candidate;
                position = 0;
                meterResetRequest = true;
                hazardB.exchange (nullptr);
            }
        }
    }

    const double rate = hostRate.load();
    // A loop made for another rate would play at the wrong pitch, so the output is left untouched
    // until a fitting one is published.
    if (! isPlayable (currentLoop) || ! (std::abs (currentLoop->sampleRate - rate) <= rateTolerance))
    {
        mix = 0.0f;
        return;
    }

    // exchange stands first so that a pending request is used up even when the second condition
    // holds as well. That one starts the measurements afresh when real-time blocks resume after
    // offline ones.
    if (meterResetRequest.exchange (false) || (! nonRealtime && ! metersLive))
        resetMeasurements();
    metersLive = ! nonRealtime;

    // After a withdrawal candidate is null, which turns the target to 0 while the current loop
    // still sounds; once mix has reached 0, a later block takes over the null.
    const float target = candidate != nullptr && ! suppress && comparing.load() ? 1.0f : 0.0f;
    const float step = static_cast<float> (1.0 / (mixSeconds * rate));

    const int scratchChannels = scratch.getNumChannels();
    const int capacity = scratch.getNumSamples();
    // A block larger than scratch is worked off in pieces: 1000 samples with room for 512 make
    // pieces of 512 and 488.
    for (int offset = 0; offset < n; offset += capacity)
    {
        const int m = std::min (capacity, n - offset);
        const auto piece = scratch.getSubRange (0, m);
        const auto out = output.getSubRange (offset, m);

        const int currentLength = currentLoop->samples.getNumSamples();
        for (int i = 0; i < m; ++i)
        {
            if (previousLoop != nullptr)
                switchFade = std::min (switchFade + step, 1.0f);
            for (int ch = 0; ch < scratchChannels; ++ch)
            {
                const float c = loopSample (*currentLoop, ch, scratchChannels, position);
                float value = c;
                if (previousLoop != nullptr)
                {
                    const float p = loopSample (*previousLoop, ch, scratchChannels, previousPosition);
                    // A linear blend: at a switchFade of 0.25 the sample is three quarters old
                    // loop and one quarter new.
                    value = p + (c - p) * switchFade;
                }
                piece.getWritePointer (ch)[i] = value;
            }
            // The position advances even when mix is 0, so the loop runs on unheard while its
            // meters keep reading.
            if (++position >= currentLength)
                position = 0;
            if (previousLoop != nullptr)
            {
                if (++previousPosition >= previousLoop->samples.getNumSamples())
                    previousPosition = 0;
                if (switchFade >= 1.0f)
                {
                    // The pointer is dropped before its slot is cleared, because the collector may
                    // free the loop as soon as no slot names it.
                    previousLoop = nullptr;
                    hazardB.exchange (nullptr);
                }
            }
        }

        if (nonRealtime)
        {
            gainRamp.process (piece, gainDb);
        }
        else
        {
            // The reference's loudness is taken before the gain, while the readouts in measure see
            // the signal after it.
            sourceLoudness.process (piece);
            pluginLoudness.process (out);
            gainRamp.process (piece, gainDb);
            measure (piece);
        }

        if (spectrum != nullptr && spectrum->slots != nullptr && spectrum->output.getNumChannels() > 0
            && spectrum->output.getNumSamples() >= offset + m)
        {
            // The tag tells the analyser which loop a slot holds; a loop's id is never reused.
            const auto* tag = reinterpret_cast<const void*> (static_cast<std::uintptr_t> (currentLoop->id));
            spectrum->slots->stage (piece, tag, spectrum->open);
            spectrum->slots->complete (spectrum->output.getSubRange (offset, m), 0, spectrum->open);
        }

        if (target > 0.0f || mix > 0.0f)
        {
            for (int i = 0; i < m; ++i)
            {
                // min and max stop the step at the target, so mix does not overshoot. At 44100 Hz
                // a step is about 0.0015, and a full fade takes about 662 samples.
                mix = target > mix ? std::min (mix + step, target) : std::max (mix - step, target);
                for (int ch = 0; ch < hostChannels; ++ch)
                {
                    float& o = out.getWritePointer (ch)[i];
                    const float ref = piece.getReadPointer (std::min (ch, scratchChannels - 1))[i];
                    o = o + (ref - o) * mix;
                }
            }
        }
    }
}

void ReferenceAudio::measure (const core::dsp::DspBuffer& piece) noexcept
{
    referenceMeter.processBlock (piece, true, true);
    processLookbackBlock (referenceLevelMeter, piece);

    auto& record = telemetrySlots[telemetryWriteIndex];
    record.readouts = referenceMeter.getReadouts();
    record.correlation = correlationOf (piece);
    record.crest = lookbackFirstPeakDb (referenceLevelMeter) - lookbackFirstRmsDb (referenceLevelMeter);
    record.sourceLufs = sourceLoudness.loudnessLufs;
    record.pluginLufs = pluginLoudness.loudnessLufs;
    // position has already moved past this piece. Adding the loop's start turns it into a time in
    // the file: 22050 samples at 44100 Hz, in a loop that starts at 12 s, give 12.5 s.
    record.positionSeconds = position / currentLoop->sampleRate + currentLoop->startSeconds;
    record.counter = ++telemetryCounter;
    record.loopGeneration = currentLoop->id;
    record.valid = true;
    // The low two bits name the slot waiting between writer and reader, 0b1000 marks it unread and
    // 0b100 records that something was published. The exchange hands over the filled slot and
    // takes the waiting one back for the next write, so neither side waits for the other.
    telemetryWriteIndex = telemetryWord.exchange (telemetryWriteIndex | 0b1100u) & 0b11u;
}

bool ReferenceAudio::readTelemetry (TelemetryRecord& record) noexcept
{
    const auto word = telemetryWord.load();
    if ((word & 0b100u) == 0 || (word & 0b1000u) == 0)
        return false;
    // Gives back the slot read last and takes the newest one. The unread bit is left out of the
    // new word, so further calls return false until measure publishes again.
    telemetryReadIndex = telemetryWord.exchange (telemetryReadIndex | 0b100u) & 0b11u;
    record = telemetrySlots[telemetryReadIndex];
    return true;
}

void ReferenceAudio::serialize (serializing::Reflector& reflector)
{
    if (reflector.mode() != 1)
        return;

    if (reflector.isWriting())
    {
        std::string p;
        double start = 0.0, end = 0.0;
        {
            const std::scoped_lock lock (mutex);
            // The three values are copied together under the mutex, so that the saved path and
            // selection belong to the same moment.
            p = path;
            start = loopStart;
            end = loopEnd;
        }
        reflector.reflect ("reference_audio_path", p);
        reflector.reflect ("reference_loop_start", start);
        reflector.reflect ("reference_loop_end", end);
        return;
    }

    // Everything is read before anything changes: a value that does not convert throws here and
    // leaves the reference as it was.
    std::string p;
    double start = 0.0, end = 0.0;
    reflector.reflect ("reference_audio_path", p);
    reflector.reflect ("reference_loop_start", start);
    reflector.reflect ("reference_loop_end", end);

    // Every job of the previous reference stops at its next check; the audio thread fades out a
    // playing loop before it drops it.
    comparing = false;
    const std::scoped_lock lock (mutex);
    ++loadGeneration;
    ++loopGeneration;
    publishedLoop = nullptr;
    source.reset();
    path.clear();
    missingPath.clear();
    beats.clear();
    restoreSelection = false;
    loopStart = loopEnd = 0.0;
    status = Miro::Json::Object { { "status", "empty" }, { "revision", nextRevisionLocked() } };
    collectRetiredLoopsLocked();

    // A path that is neither absolute nor under a home folder is not followed and leaves the
    // reference empty.
    if (p.empty() || (p.front() != '/' && p.front() != '~'))
        return;

    // The file is looked for and decoded on the loader worker; juce::File resolves a leading '~'
    // against the home folder.
    const std::uint64_t g = ++loadGeneration;
    // Stored before decoding, so a state saved while the file loads still names it. A time that is
    // not finite becomes 0, and decode checks the selection against the file's length.
    path = p;
    loopStart = std::isfinite (start) ? start : 0.0;
    loopEnd = std::isfinite (end) ? end : 0.0;
    restoreSelection = true;
    setStatusLocked ("status", "loading");
    setStatusLocked ("revision", nextRevisionLocked());
    const juce::File file (juce::String::fromUTF8 (p.c_str()));
    loaderPool.submit ([this, file, name = file.getFileName(), g] { decode (file, name, g); });
}

std::optional<std::string> ReferenceAudio::takeMissingPath()
{
    const std::scoped_lock lock (mutex);
    if (missingPath.empty())
        return std::nullopt;
    // Hands the path over once: the next call finds nothing. path is cleared too, so the missing
    // file is no longer saved with the state.
    std::string taken = std::move (missingPath);
    missingPath.clear();
    path.clear();
    status = Miro::Json::Object { { "status", "empty" }, { "revision", nextRevisionLocked() } };
    return taken;
}

std::string ReferenceAudio::getPath() const
{
    const std::scoped_lock lock (mutex);
    return path;
}
} // namespace Tessel2
