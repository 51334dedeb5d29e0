// The whole plug-in as careless hosts treat it. For each seed of a fixed list the plug-in runs a
// session: host blocks of random length (zero-length ones among them, and once a block above the
// prepared maximum where the plug-in's block entry is called directly), every parameter automated at random times in steps and ramps on the audio
// thread, the engine switched by automation and the oversampling factor and true-peak mode by
// state loads, states saved, restored, damaged (truncated, bit-flipped, empty, garbage) and of
// another factor loaded from the message thread while the audio thread runs, preparations again
// at other rates and block sizes, resets and releases between runs, and input with NaN, both
// infinities, subnormals, DC at full scale, +24 dBFS bursts and silence.
//
// Every run checks that no exception reaches the host; that the audio thread allocates nothing
// (beyond the one allocation JUCE 7.0.5's VST3 wrapper makes per block) and, where the plug-in's
// block entry is called directly, takes no lock but the Glow reverb's priority-inheritance engine
// mutex (JUCE's VST3 host and wrapper lock their own lists around every block); that the output
// is finite again once a non-finite input has passed the reported latency and three fixed
// blocks; and that a damaged state loaded meanwhile changed nothing (the re-saved bytes are the
// same). After the runs, with the audio stopped: with the strict true-peak limiter on, the ideal
// band-limited reconstruction (16x) of the output of band-limited input stays within the
// limiter's bound; the reported latency is the measured delay of an impulse at each factor after
// the switches have settled; and a saved state restored in a fresh instance renders the same
// audio bit for bit.
//
// With the plug-in formats built the program loads the built VST3 through JUCE's hosting; without
// them (the sanitizer builds) it drives an instance made by the plug-in's own entry in this
// process, with the same threads (the message thread loads states while the audio thread plays).

#include "plugin/base/PluginStateBlob.h"
#include "processor/Processor.h"
#include "runtime/json/Json.h"
#include "runtime/xml/XmlWriter.h"
#include "tests/processor/PluginHostingSupport.h"
#include "tests/support/IdealReconstruction.h"
#include "tests/support/TestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <pthread.h>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

// ---------------------------------------------------------------------------------------------
// Locks taken on the audio thread. The program replaces the lock functions (the plug-in binary
// resolves them here too) and counts, per block, the locks a thread takes while it counts.
// ThreadSanitizer intercepts the same functions, so its build counts nothing.
#if ! defined (__SANITIZE_THREAD__)
#define T2_COUNTS_LOCKS 1
// The C library's own entries, under the old names it still exports.
extern "C" int t2RealMutexLock (pthread_mutex_t*);
extern "C" int t2RealMutexTrylock (pthread_mutex_t*);
extern "C" int t2RealRwlockRdlock (pthread_rwlock_t*);
extern "C" int t2RealRwlockWrlock (pthread_rwlock_t*);
__asm__ (".symver t2RealMutexLock, __pthread_mutex_lock@GLIBC_2.2.5");
__asm__ (".symver t2RealMutexTrylock, __pthread_mutex_trylock@GLIBC_2.2.5");
__asm__ (".symver t2RealRwlockRdlock, __pthread_rwlock_rdlock@GLIBC_2.2.5");
__asm__ (".symver t2RealRwlockWrlock, __pthread_rwlock_wrlock@GLIBC_2.2.5");

namespace
{
thread_local bool lockCounting = false;
thread_local int lockCount = 0;
thread_local const void* firstLock = nullptr;
thread_local const void* otherLock = nullptr;

void noteLock (const void* lock) noexcept
{
    if (! lockCounting)
        return;
    // T2_HOST_TRAP_LOCK=1 stops at the first counted lock, for a debugger's backtrace.
    static const bool trap = std::getenv ("T2_HOST_TRAP_LOCK") != nullptr;
    if (trap && lockCount == 0)
        std::raise (SIGTRAP);
    if (lockCount++ == 0)
        firstLock = lock;
    else
        otherLock = lock;
}
} // namespace

/** Priority-inheritance mutexes are where the chain's design locks on purpose, uncontended in
    use: the Glow reverb's engine mutex around the engine call. They are counted apart. */
thread_local int inheritanceLockCount = 0;

// glibc marks such a mutex with this bit of its kind (PTHREAD_MUTEX_PRIO_INHERIT_NP, internal).
constexpr int priorityInheritanceKind = 32;
bool inheritsPriority (const pthread_mutex_t* m) noexcept { return (m->__data.__kind & priorityInheritanceKind) != 0; }

extern "C" int pthread_mutex_lock (pthread_mutex_t* m)
{
    if (lockCounting && inheritsPriority (m))
    {
        ++inheritanceLockCount;
        return t2RealMutexLock (m);
    }
    noteLock (m);
    return t2RealMutexLock (m);
}
extern "C" int pthread_mutex_trylock (pthread_mutex_t* m)
{
    noteLock (m);
    return t2RealMutexTrylock (m);
}
extern "C" int pthread_rwlock_rdlock (pthread_rwlock_t* l)
{
    noteLock (l);
    return t2RealRwlockRdlock (l);
}
extern "C" int pthread_rwlock_wrlock (pthread_rwlock_t* l)
{
    noteLock (l);
    return t2RealRwlockWrlock (l);
}
#endif

namespace
{
#if defined (T2_SANITIZED)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

/** Whether this test drives the built VST3 through JUCE's hosting (else an instance made by the
    plug-in's entry in this process). Set before a test starts its threads. */
bool hostedBinary = false;

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The plug-in and its state, as the host holds them.

std::unique_ptr<juce::AudioProcessor> createPlugin (double rate, int block)
{
#if defined (T2_VST3_BINARY)
    if (! hostedBinary)
        return std::unique_ptr<juce::AudioProcessor> (createPluginFilter());
    auto plugin = t2test::loadVst3 (rate, block);
    if (plugin != nullptr)
    {
        // JUCE's VST3 host sizes its table of channel pointers at its first block, on the
        // audio thread: one block here, before anything counts.
        plugin->setRateAndBufferSizeDetails (rate, block);
        plugin->prepareToPlay (rate, block);
        juce::AudioBuffer<float> buffer (2, 16);
        buffer.clear();
        juce::MidiBuffer midi;
        plugin->processBlock (buffer, midi);
        plugin->releaseResources();
    }
    return plugin;
#else
    juce::ignoreUnused (rate, block);
    return std::unique_ptr<juce::AudioProcessor> (createPluginFilter());
#endif
}

void prepare (juce::AudioProcessor& plugin, double rate, int block)
{
    // JUCE 7.0.5's VST3 host skips its whole set-up when the instance is still active (after a
    // reset, not a release) and its rate and block size already equal the new ones, so a host
    // that sets them first, as juce::AudioProcessorPlayer does, leaves the plug-in prepared for
    // the previous maximum block: the plug-in's VST3 wrapper then copies larger blocks into
    // scratch channels sized for that maximum, past their end. The hosted instance sets them
    // itself once its set-up has run.
    if (! hostedBinary)
        plugin.setRateAndBufferSizeDetails (rate, block);
    plugin.prepareToPlay (rate, block);
}

juce::MemoryBlock saveState (juce::AudioProcessor& plugin)
{
    juce::MemoryBlock state;
    plugin.getStateInformation (state);
    return state;
}

void loadState (juce::AudioProcessor& plugin, const juce::MemoryBlock& state)
{
    plugin.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
}

// JUCE's VST3 host keeps the plug-in's own blob as Base64 text in an element "IComponent" of its
// own document; an instance in this process is given the blob itself.
juce::MemoryBlock pluginBlobOf (const juce::MemoryBlock& hostState)
{
    if (! hostedBinary)
        return hostState;
    juce::MemoryBlock blob;
    if (const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize())))
        if (auto* component = xml->getChildByName ("IComponent"))
            (void) blob.fromBase64Encoding (component->getAllSubText());
    return blob;
}

juce::MemoryBlock withPluginBlob (const juce::MemoryBlock& hostState, const juce::MemoryBlock& blob)
{
    if (! hostedBinary)
        return blob;
    auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize()));
    juce::MemoryBlock result;
    if (xml == nullptr || xml->getChildByName ("IComponent") == nullptr)
        return result;
    auto* component = xml->getChildByName ("IComponent");
    component->deleteAllTextElements();
    component->addTextElement (blob.toBase64Encoding());
    juce::AudioProcessor::copyXmlToBinary (*xml, result);
    return result;
}

Miro::Json::Value documentOf (const juce::MemoryBlock& hostState)
{
    const auto blob = pluginBlobOf (hostState);
    const auto root = core::parseStateXml (blob.getData(), blob.getSize());
    return root ? core::xmlElementToJson (*root) : Miro::Json::Value();
}

juce::MemoryBlock hostStateOf (const juce::MemoryBlock& hostState, const Miro::Json::Value& document)
{
    auto text = Miro::Xml::toString (core::jsonToXmlElement (document, core::stateRootName));
    text.push_back ('\0');
    return withPluginBlob (hostState, juce::MemoryBlock (text.data(), text.size()));
}

/** Where two session documents differ, as paths (at most `limit`), for failure messages. */
void describeDifferences (const Miro::Json::Value& a, const Miro::Json::Value& b, const std::string& path, std::string& out, int& limit)
{
    if (limit <= 0 || a == b)
        return;
    if (a.isObject() && b.isObject())
    {
        for (const auto& [key, value] : a.asObject())
        {
            const auto* other = Miro::Json::findMember (b.asObject(), key);
            if (other == nullptr)
            {
                out += "\n  " + path + "/" + key + " only before";
                --limit;
            }
            else
                describeDifferences (value, *other, path + "/" + key, out, limit);
        }
        for (const auto& [key, value] : b.asObject())
            if (Miro::Json::findMember (a.asObject(), key) == nullptr && limit-- > 0)
                out += "\n  " + path + "/" + key + " only after";
        return;
    }
    if (a.isString() && b.isString())
    {
        // Members that hold JSON text.
        const auto& sa = a.asString();
        const auto& sb = b.asString();
        if (! sa.empty() && (sa.front() == '{' || sa.front() == '[') && ! sb.empty())
        {
            try
            {
                describeDifferences (Miro::Json::parse (sa), Miro::Json::parse (sb), path, out, limit);
                return;
            }
            catch (...)
            {
            }
        }
    }
    out += "\n  " + path + ": " + Miro::Json::toString (a).substr (0, 120) + " -> " + Miro::Json::toString (b).substr (0, 120);
    --limit;
}

std::string differences (const juce::MemoryBlock& before, const juce::MemoryBlock& after)
{
    std::string out;
    int limit = 12;
    describeDifferences (documentOf (before), documentOf (after), "", out, limit);
    return out.empty() ? std::string (" (the documents agree; the host's wrapping differs)") : out;
}

/** The session's dynamic state (kept as JSON text), changed by `edit`. */
template <typename Edit>
bool editDynamicState (Miro::Json::Value& value, Edit&& edit)
{
    if (value.isObject())
    {
        auto& members = value.asObject();
        // The text "dynamic_state_storage" is what a load reads; "dynamic_state" beside it is
        // kept in step.
        if (auto* dynamic = Miro::Json::findMember (members, "dynamic_state_storage"))
        {
            if (auto* copy = Miro::Json::findMember (members, "dynamic_state"); copy != nullptr && copy->isObject())
                edit (copy->asObject());
            if (dynamic->isString())
            {
                auto parsed = Miro::Json::parse (dynamic->asString());
                if (! parsed.isObject())
                    return false;
                edit (parsed.asObject());
                *dynamic = Miro::Json::toString (parsed);
            }
            else if (dynamic->isObject())
                edit (dynamic->asObject());
            else
                return false;
            return true;
        }
        for (auto& [key, member] : members)
            if (editDynamicState (member, edit))
                return true;
    }
    else if (value.isArray())
    {
        for (auto& item : value.asArray())
            if (editDynamicState (item, edit))
                return true;
    }
    return false;
}

/** The state with the normal engine's factor and true-peak mode (and the first edition's factor)
    set; empty when the state does not parse. */
juce::MemoryBlock withSelection (const juce::MemoryBlock& state, int normalFactor, bool truePeak, int legacyFactor)
{
    auto document = documentOf (state);
    if (! document.isObject())
        return {};
    const bool edited = editDynamicState (document, [&] (Miro::Json::Object& d) {
        d["normal_saturation_oversampling_factor"] = std::int64_t { normalFactor };
        d["normal_true_peak"] = std::int64_t { truePeak ? 1 : 0 };
        d["legacy_oversampling_factor"] = std::int64_t { legacyFactor };
    });
    return edited ? hostStateOf (state, document) : juce::MemoryBlock();
}

/** Damaged forms of a state's blob that no reader may take for a session: cut before its last
    element closes, emptied, its closing bracket flipped, or replaced by garbage. */
juce::MemoryBlock damagedState (const juce::MemoryBlock& state, std::mt19937& rng, int kind)
{
    const auto blob = pluginBlobOf (state);
    juce::MemoryBlock damaged;
    const auto size = blob.getSize();
    switch (kind)
    {
        case 0: // truncated: the root element never closes
            if (size > 3)
                damaged.append (blob.getData(), std::uniform_int_distribution<std::size_t> (1, size - 3) (rng));
            break;
        case 1: // empty
            break;
        case 2: // one bit of the last closing bracket flipped
        {
            damaged = blob;
            auto* bytes = static_cast<char*> (damaged.getData());
            for (std::size_t i = size; i-- > 0;)
                if (bytes[i] == '>')
                {
                    bytes[i] = static_cast<char> (bytes[i] ^ (1 << std::uniform_int_distribution<int> (0, 6) (rng)));
                    break;
                }
            break;
        }
        default: // garbage of the blob's length
        {
            damaged.setSize (std::max<std::size_t> (size, 16));
            auto* bytes = static_cast<unsigned char*> (damaged.getData());
            for (std::size_t i = 0; i < damaged.getSize(); ++i)
                bytes[i] = static_cast<unsigned char> (rng());
            break;
        }
    }
    return withPluginBlob (state, damaged);
}

/** Random bit flips anywhere in the host's state: the session may or may not read. */
juce::MemoryBlock bitFlipped (const juce::MemoryBlock& state, std::mt19937& rng)
{
    auto blob = pluginBlobOf (state);
    if (blob.getSize() == 0)
        return state;
    auto* bytes = static_cast<unsigned char*> (blob.getData());
    const int flips = std::uniform_int_distribution<int> (1, 8) (rng);
    for (int i = 0; i < flips; ++i)
        bytes[std::uniform_int_distribution<std::size_t> (0, blob.getSize() - 1) (rng)] ^= static_cast<unsigned char> (1u << (rng() % 8));
    return withPluginBlob (state, blob);
}

// ---------------------------------------------------------------------------------------------
// Input: band-limited material with bad stretches.

enum class Segment { music, nan, infinity, subnormal, dc, burst, silence };

class InputSource
{
public:
    InputSource (unsigned seed, double rate) : rng (seed), sampleRate (rate) { newSegment(); }

    /** The next sample of each channel; true when either is not finite. */
    bool next (float& left, float& right)
    {
        if (remaining-- <= 0)
            newSegment();
        const double m = musicSample();
        double l = m, r = 0.8 * m + 0.2 * std::sin (phase[0] * 1.37);
        switch (segment)
        {
            case Segment::music: break;
            case Segment::nan:
                l = std::numeric_limits<double>::quiet_NaN();
                if (both)
                    r = l;
                break;
            case Segment::infinity:
                l = (rng() & 1) != 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
                if (both)
                    r = -l;
                break;
            case Segment::subnormal:
                l = ((rng() & 1) != 0 ? 1.0 : -1.0) * 1.0e-41 * static_cast<double> (rng() % 100);
                r = -l;
                break;
            case Segment::dc: l = r = dcLevel; break;
            case Segment::burst: l *= 15.85; r *= 15.85; break; // +24 dB over the material's -6 dBFS
            case Segment::silence: l = r = 0.0; break;
        }
        left = static_cast<float> (l);
        right = static_cast<float> (r);
        return ! std::isfinite (left) || ! std::isfinite (right);
    }

private:
    double musicSample()
    {
        double sum = 0.0;
        for (std::size_t k = 0; k < phase.size(); ++k)
        {
            phase[k] += increment[k];
            if (phase[k] > 2.0 * std::numbers::pi)
                phase[k] -= 2.0 * std::numbers::pi;
            sum += std::sin (phase[k]);
        }
        return 0.5 * sum / static_cast<double> (phase.size());
    }

    void newSegment()
    {
        const auto pick = std::uniform_int_distribution<int> (0, 99) (rng);
        segment = pick < 50 ? Segment::music
                : pick < 58 ? Segment::nan
                : pick < 66 ? Segment::infinity
                : pick < 74 ? Segment::subnormal
                : pick < 80 ? Segment::dc
                : pick < 88 ? Segment::burst
                            : Segment::silence;
        const bool bad = segment == Segment::nan || segment == Segment::infinity;
        const double seconds = bad ? std::uniform_real_distribution<double> (0.00002, 0.005) (rng)
                                   : std::uniform_real_distribution<double> (0.02, 0.6) (rng);
        remaining = std::max (1, static_cast<int> (seconds * sampleRate));
        both = (rng() & 1) != 0;
        dcLevel = (rng() & 1) != 0 ? 1.0 : -1.0;
        if (segment == Segment::music)
            for (std::size_t k = 0; k < phase.size(); ++k)
                increment[k] = 2.0 * std::numbers::pi * std::uniform_real_distribution<double> (30.0, 16000.0) (rng) / sampleRate;
    }

    std::mt19937 rng;
    double sampleRate;
    Segment segment = Segment::music;
    int remaining = 0;
    bool both = false;
    double dcLevel = 1.0;
    std::array<double, 8> phase {};
    std::array<double, 8> increment { 0.01, 0.02, 0.03, 0.05, 0.07, 0.11, 0.13, 0.17 };
};

// ---------------------------------------------------------------------------------------------
// Host automation: every parameter moved at random times, in steps and in ramps, on the audio
// thread before the block that carries the change (as a host's automation lane does).

class Automation
{
public:
    Automation (juce::AudioProcessor& plugin, unsigned seed, double rate) : rng (seed), sampleRate (rate)
    {
        for (auto* p : plugin.getParameters())
            lanes.push_back ({ p, 0.0, 0.0, 0.0, 0 });
        for (auto& lane : lanes)
            lane.nextEvent = waitBeforeNext();
    }

    /** Applies what falls before `now` (samples). Allocates nothing. */
    void apply (double now)
    {
        for (auto& lane : lanes)
        {
            if (lane.rampLeft > 0)
            {
                lane.value += lane.step;
                if (--lane.rampLeft == 0)
                    lane.value = lane.target;
                set (lane);
            }
            if (now < lane.nextEvent)
                continue;
            lane.nextEvent = now + waitBeforeNext();
            lane.target = std::uniform_real_distribution<double> (0.0, 1.0) (rng);
            if ((rng() & 1) != 0 && ! lane.parameter->isDiscrete())
            {
                lane.value = lane.parameter->getValue();
                lane.rampLeft = std::uniform_int_distribution<int> (2, 40) (rng);
                lane.step = (lane.target - lane.value) / lane.rampLeft;
            }
            else
            {
                lane.value = lane.target;
                lane.rampLeft = 0;
                set (lane);
            }
        }
    }

private:
    struct Lane
    {
        juce::AudioProcessorParameter* parameter;
        double value, target, step;
        int rampLeft;
        double nextEvent = 0.0;
    };

    void set (const Lane& lane)
    {
        const auto v = static_cast<float> (std::clamp (lane.value, 0.0, 1.0));
        lane.parameter->setValue (v);
        // What JUCE's VST3 wrapper does with the change on the audio thread; the hosted binary's
        // wrapper does it itself when the block arrives.
        if (! hostedBinary)
            lane.parameter->sendValueChangedMessageToListeners (v);
    }

    double waitBeforeNext() { return std::exponential_distribution<double> (1.0 / (0.7 * sampleRate)) (rng); }

    std::mt19937 rng;
    double sampleRate;
    std::vector<Lane> lanes;
};

// ---------------------------------------------------------------------------------------------
// One run: the audio thread plays while the message thread saves and loads states.

/** The chains' fixed internal block: a non-finite input must have left the output within the
    latency and three of these (it comes out `latency` samples late, inside a fixed block that
    ends up to one fixed block later, and the chains need up to two more fixed blocks and a
    sample to be finite again). */
constexpr std::int64_t chainFixedBlock = 64;
constexpr std::int64_t nonFiniteWindow (std::int64_t latency) noexcept { return latency + 3 * chainFixedBlock; }

struct RunFindings
{
    std::atomic<int> exceptions { 0 };
    std::atomic<int> allocatingBlocks { 0 };
    std::atomic<int> lockingBlocks { 0 };
    std::atomic<std::int64_t> largestNonFiniteGap { 0 };
    /** The non-finite output furthest past its window: its gap after the last non-finite input,
        the window allowed when it came out, where it came out and that input. */
    std::atomic<std::int64_t> lateGap { 0 };
    std::atomic<std::int64_t> lateWindow { 0 };
    std::atomic<std::int64_t> firstNonFiniteLateAt { -1 };
    std::atomic<std::int64_t> lastBadInputBefore { -1 };
    /** Whether a wait for the host to be told a latency that covers a late output timed out. */
    std::atomic<bool> latencyReportMissing { false };
    std::atomic<int> blocks { 0 };
    std::atomic<int> emptyBlocks { 0 };
    std::atomic<int> oversizedBlocks { 0 };
};

class AudioThread
{
public:
    AudioThread (juce::AudioProcessor& p, unsigned seed, double rate, int maxBlock, std::int64_t length)
        : plugin (p), input (seed * 7919u + 1u, rate), automation (p, seed * 104729u + 3u, rate), rng (seed),
          sampleRate (rate), prepared (maxBlock), total (length), left (static_cast<std::size_t> (4 * maxBlock)), right (left.size())
    {
        oversizedAt = std::uniform_int_distribution<std::int64_t> (0, std::max<std::int64_t> (1, length - 1)) (rng);
    }

    void start() { thread = std::thread ([this] { run(); }); }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }
    [[nodiscard]] bool finished() const { return done.load(); }

    /** Holds the automation and waits until a block has run without it and a snapshot morph
        that automation started before the hold has run out (the parameters stop moving).
        Message thread. */
    void holdAutomation()
    {
        const auto seen = blocksRun.load();
        automationHeld = true;
        // A switch of "snapshot_mode" just before the hold moves the parameters on the audio
        // thread for 0.1 s of audio (a margin on top). Saves made meanwhile store the values
        // being settled at, so two of them agree while the parameters still move; and through
        // the VST3 the edit controller's copies do not follow a morph (host automation opens no
        // gesture), so at every state load JUCE 7.0.5's wrapper sets each such parameter to the
        // value it read from it a moment before whenever the morph moved it in between, which the
        // plug-in takes for a user's change that ends the morph of that parameter where it stood.
        const auto morphSamples = static_cast<std::int64_t> (0.15 * sampleRate);
        const auto played = samplesPlayed.load();
        // The message loop keeps running meanwhile, as a host's does: the audio thread may be
        // waiting for a latency report.
        const auto deadline = Clock::now() + std::chrono::seconds (10);
        while ((blocksRun.load() <= seen + 1 || samplesPlayed.load() < played + morphSamples) && ! done.load()
               && Clock::now() < deadline)
            t2test::runMessageLoopFor (std::chrono::milliseconds (1));
    }
    void releaseAutomation() { automationHeld = false; }

    /** The largest latency the host has been told of in the run (`LatencyWatch`). */
    std::atomic<int> latency { 0 };
    RunFindings findings;

private:
    void run()
    {
        juce::MidiBuffer midi;
        std::int64_t position = 0;
        std::int64_t lastBad = -1;
        bool oversizedDone = false;
        while (position < total)
        {
            int n = std::uniform_int_distribution<int> (1, prepared) (rng);
            if ((rng() % 32) == 0)
                n = 0;
            // Once a block above the prepared maximum. VST3 forbids it, and JUCE 7.0.5's VST3
            // wrapper copies such a block's input into scratch channels sized for the maximum
            // (past their end): only the plug-in's own block entry is given one.
            if (! hostedBinary && ! oversizedDone && position >= oversizedAt)
            {
                n = prepared + std::uniform_int_distribution<int> (1, prepared) (rng);
                oversizedDone = true;
                ++findings.oversizedBlocks;
            }
            for (int i = 0; i < n; ++i)
                if (input.next (left[static_cast<std::size_t> (i)], right[static_cast<std::size_t> (i)]))
                    lastBad = position + i;

            float* channels[] = { left.data(), right.data() };
            juce::AudioBuffer<float> buffer (channels, 2, n);
            bool allocated = false, locked = false;
            {
                const t2test::AllocationCounter allocations;
                // T2_HOST_TRAP_ALLOCATION=1 makes the first allocation throw where it happens,
                // for a debugger's backtrace.
                std::optional<t2test::AllocationFailure> trap;
                if (trapAllocation)
                    trap.emplace (1);
                try
                {
                    if (! automationHeld.load())
                        automation.apply (static_cast<double> (position));
                    // JUCE's parameters lock their listener lists to tell of a change: the locks
                    // are counted in the block only.
#if defined (T2_COUNTS_LOCKS)
                    lockCount = 0;
                    otherLock = nullptr;
                    lockCounting = true;
#endif
                    plugin.processBlock (buffer, midi);
                }
                catch (...)
                {
                    ++findings.exceptions;
                }
#if defined (T2_COUNTS_LOCKS)
                lockCounting = false;
                // JUCE's VST3 host and wrapper lock their own event lists and callback lock
                // around every block: the locks are counted where the plug-in's block entry is
                // called directly.
                locked = ! hostedBinary && lockCount > 0;
#endif
                // JUCE 7.0.5's VST3 wrapper copies its input bus's channel mapping (a vector of
                // two ints) at every block: that one allocation and its release are the
                // wrapper's, and anything more is the plug-in's.
                const std::size_t wrapperAllocations = hostedBinary ? 1 : 0;
                allocated = allocations.allocations() > wrapperAllocations || allocations.deallocations() > wrapperAllocations
                         || (hostedBinary && allocations.bytesAllocated() > 2 * sizeof (int));
            }
            if (allocated)
                ++findings.allocatingBlocks;
            if (locked)
                ++findings.lockingBlocks;

            // How late after the last non-finite input a non-finite output still comes, held to
            // the largest latency the host has been told of. The plug-in tells the host from its
            // message thread, at a timer tick after the block that changed it, and a latency
            // that changes back before a tick is never told; this thread plays as fast as it
            // can, mostly several times faster than real time, so a chain heard for a few
            // thousand samples may end before its latency is reported. So before an output past its window is judged, the audio
            // stops (no block runs, the chain heard in this one stays in force) until the host
            // has been told a latency that covers it, or for two seconds at most.
            for (int i = 0; i < n; ++i)
            {
                const std::int64_t at = position + i;
                if ((! std::isfinite (left[static_cast<std::size_t> (i)]) || ! std::isfinite (right[static_cast<std::size_t> (i)])))
                {
                    const std::int64_t gap = lastBad < 0 ? std::numeric_limits<std::int64_t>::max() / 2 : at - lastBad;
                    if (gap > nonFiniteWindow (latency.load()) && ! findings.latencyReportMissing.load())
                        findings.latencyReportMissing = ! t2test::waitUntil ([&] { return gap <= nonFiniteWindow (latency.load()); },
                                                                             std::chrono::seconds (2));
                    const std::int64_t window = nonFiniteWindow (latency.load());
                    findings.largestNonFiniteGap = std::max (findings.largestNonFiniteGap.load(), gap);
                    if (gap - window > findings.lateGap.load() - findings.lateWindow.load())
                    {
                        findings.lateGap = gap;
                        findings.lateWindow = window;
                        findings.firstNonFiniteLateAt = at;
                        findings.lastBadInputBefore = lastBad;
                    }
                }
            }
            position += n;
            samplesPlayed = position;
            ++findings.blocks;
            if (n == 0)
                ++findings.emptyBlocks;
            ++blocksRun;
        }
        done = true;
    }

    juce::AudioProcessor& plugin;
    InputSource input;
    Automation automation;
    std::mt19937 rng;
    double sampleRate;
    int prepared;
    std::int64_t total;
    std::int64_t oversizedAt = 0;
    std::vector<float> left, right;
    const bool trapAllocation = std::getenv ("T2_HOST_TRAP_ALLOCATION") != nullptr;
    std::atomic<bool> automationHeld { false };
    std::atomic<std::int64_t> blocksRun { 0 };
    std::atomic<std::int64_t> samplesPlayed { 0 };
    std::atomic<bool> done { false };
    std::thread thread;
};

void noteLatency (juce::AudioProcessor& plugin, std::atomic<int>& latency)
{
    const int now = plugin.getLatencySamples();
    int seen = latency.load();
    while (now > seen && ! latency.compare_exchange_weak (seen, now))
    {
    }
}

/** Keeps the largest latency the host is told of, at every report (on whichever thread the
    report comes), from its construction until its destruction. */
class LatencyWatch : private juce::AudioProcessorListener
{
public:
    LatencyWatch (juce::AudioProcessor& p, std::atomic<int>& largest) : plugin (p), latency (largest)
    {
        plugin.addListener (this);
        noteLatency (plugin, latency);
    }
    ~LatencyWatch() override { plugin.removeListener (this); }

    LatencyWatch (const LatencyWatch&) = delete;
    LatencyWatch& operator= (const LatencyWatch&) = delete;

private:
    void audioProcessorChanged (juce::AudioProcessor* p, const ChangeDetails& details) override
    {
        if (details.latencyChanged && p != nullptr)
            noteLatency (*p, latency);
    }
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}

    juce::AudioProcessor& plugin;
    std::atomic<int>& latency;
};

/** Two saves in a row that agree, once the parameters have stopped moving (snapshot morphs run
    out); empty when they never agree. Message thread. */
std::optional<juce::MemoryBlock> settledState (juce::AudioProcessor& plugin)
{
    const auto deadline = Clock::now() + std::chrono::seconds (5);
    auto previous = saveState (plugin);
    while (Clock::now() < deadline)
    {
        t2test::runMessageLoopFor (std::chrono::milliseconds (30));
        auto now = saveState (plugin);
        if (now == previous)
            return now;
        previous = std::move (now);
    }
    return std::nullopt;
}

struct Session
{
    std::unique_ptr<juce::AudioProcessor> plugin;
    std::vector<juce::MemoryBlock> saved;
    int damagedChecked = 0;
    int otherFactorLoads = 0;
};

/** The message thread's side of a run: random state work while the audio thread plays. */
void playRun (Session& session, std::mt19937& rng, double rate, int maxBlock, double seconds)
{
    auto& plugin = *session.plugin;
    const auto length = static_cast<std::int64_t> (seconds * rate);
    AudioThread audio (plugin, static_cast<unsigned> (rng()), rate, maxBlock, length);
    const LatencyWatch latencyWatch (plugin, audio.latency);
    audio.start();
    while (! audio.finished())
    {
        t2test::runMessageLoopFor (std::chrono::milliseconds (std::uniform_int_distribution<int> (5, 60) (rng)));
        try
        {
            const int action = std::uniform_int_distribution<int> (0, 99) (rng);
            if (action < 25 || session.saved.empty())
            {
                session.saved.push_back (saveState (plugin));
                if (session.saved.size() > 8)
                    session.saved.erase (session.saved.begin());
            }
            else if (action < 45)
                loadState (plugin, session.saved[rng() % session.saved.size()]);
            else if (action < 65)
            {
                const auto state = withSelection (session.saved[rng() % session.saved.size()], static_cast<int> (rng() % 3),
                                                  (rng() & 1) != 0, static_cast<int> (rng() % 3));
                EXPECT_GT (state.getSize(), 0u) << "a saved state did not parse";
                loadState (plugin, state);
                ++session.otherFactorLoads;
            }
            else if (action < 80)
                loadState (plugin, bitFlipped (session.saved[rng() % session.saved.size()], rng));
            else if (action < 90)
                loadState (plugin, damagedState (saveState (plugin), rng, static_cast<int> (rng() % 4)));
            else
            {
                // A damaged state changes nothing: what the instance saves afterwards is what it
                // saved before.
                audio.holdAutomation();
                if (const auto before = settledState (plugin))
                {
                    const int kind = static_cast<int> (rng() % 4);
                    loadState (plugin, damagedState (*before, rng, kind));
                    t2test::runMessageLoopFor (std::chrono::milliseconds (10));
                    const auto after = saveState (plugin);
                    EXPECT_TRUE (after == *before) << "a damaged state (kind " << kind << ") changed the session:"
                                                   << (after == *before ? std::string() : differences (*before, after));
                    ++session.damagedChecked;
                }
                audio.releaseAutomation();
            }
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << "the host's state call threw: " << e.what();
        }
        catch (...)
        {
            ADD_FAILURE() << "the host's state call threw";
        }
    }
    audio.join();

    const auto& f = audio.findings;
    EXPECT_EQ (f.exceptions.load(), 0) << "exceptions reached the host";
    EXPECT_EQ (f.allocatingBlocks.load(), 0) << "blocks allocated or freed on the audio thread";
#if defined (T2_COUNTS_LOCKS)
    EXPECT_EQ (f.lockingBlocks.load(), 0) << "blocks took a lock on the audio thread";
#endif
    EXPECT_LE (f.lateGap.load(), f.lateWindow.load())
        << "non-finite output at sample " << f.firstNonFiniteLateAt.load() << ", the last non-finite input at "
        << f.lastBadInputBefore.load() << ", latency reported up to " << f.lateWindow.load() - 3 * chainFixedBlock
        << " by then" << (f.latencyReportMissing.load() ? " (no report covering it came within two seconds)" : "");
    EXPECT_EQ (f.oversizedBlocks.load(), hostedBinary ? 0 : 1);
    std::printf ("[ host ] %.1f kHz, blocks up to %d: %d blocks (%d empty), %d damaged-state checks, %d loads of another factor, "
                 "latency up to %d, non-finite output up to %lld samples after a non-finite input\n",
                 rate / 1000.0, maxBlock, f.blocks.load(), f.emptyBlocks.load(), session.damagedChecked,
                 session.otherFactorLoads, audio.latency.load(), static_cast<long long> (f.largestNonFiniteGap.load()));
}

// ---------------------------------------------------------------------------------------------
// Checks after the runs, with the audio stopped.

/** Runs two channels through the plug-in in host blocks of random length up to `maxBlock`. */
void render (juce::AudioProcessor& plugin, std::vector<float>& left, std::vector<float>& right, int maxBlock, unsigned seed)
{
    std::mt19937 rng (seed);
    juce::MidiBuffer midi;
    for (std::size_t start = 0; start < left.size();)
    {
        const auto n = std::min<std::size_t> (left.size() - start, std::uniform_int_distribution<std::size_t> (1, static_cast<std::size_t> (maxBlock)) (rng));
        float* channels[] = { left.data() + start, right.data() + start };
        juce::AudioBuffer<float> buffer (channels, 2, static_cast<int> (n));
        plugin.processBlock (buffer, midi);
        start += n;
    }
}

/** A fresh instance's session with the controls that colour the sound switched off and the gains
    at 0 dB. */
juce::MemoryBlock neutralState (double rate, int maxBlock)
{
    auto fresh = createPlugin (rate, maxBlock);
    if (fresh == nullptr)
        return {};
    const auto state = saveState (*fresh);
    auto document = documentOf (state);
    if (! document.isObject() || document.find ("Params") == nullptr)
        return {};
    auto& params = document.asObject()["Params"].asObject();
    for (const char* id : { "body_on", "wide_on", "tone_on", "thick_on", "loud_on", "glow_on", "dc_filter", "legacy_mode" })
        params[id] = Miro::Json::Object { { "Value", 0.0 } };
    params["out_gain"] = Miro::Json::Object { { "RealWorld", "0.0 dB" } };
    return hostStateOf (state, document);
}

/** Waits until the chain-preparation thread has built every chain of the last preparation: until
    then a factor's chain may take over in the middle of a measurement. An instance in this process
    says so; through the VST3 the wait is a generous time. */
void waitForEveryChain (juce::AudioProcessor& plugin)
{
    if (const auto* processor = dynamic_cast<const Tessel2::Processor*> (&plugin))
    {
        EXPECT_TRUE (t2test::waitUntil ([&] {
            return processor->getPreparationGeneration() != 0
                && processor->getChainsReadyGeneration() == processor->getPreparationGeneration();
        }, std::chrono::seconds (240)));
        return;
    }
    t2test::runMessageLoopFor (std::chrono::seconds (5));
}

/** Plays silence and pumps the message loop until a factor switch has certainly ended and the
    host has been told the new latency; returns that latency. A switch runs only while audio
    plays: the new chain pre-rolls for its own latency (up to a third of a second) and 10 ms, then
    the old one fades out and the new one in, 25 ms each. So the wait is at least half a second of
    audio, then until the reported latency has held for ten slices of 20 ms and is not 0 (the
    normal engine's chains always delay; until the selected one is built, slow under the
    sanitizers, the audio passes unchanged), and, for an instance in this process, until its
    normal engine is at rest on the selected factor. */
int settledLatency (juce::AudioProcessor& plugin, double rate, int maxBlock)
{
    const auto slice = static_cast<std::size_t> (std::max (maxBlock, static_cast<int> (rate / 50.0)));
    const auto least = static_cast<std::size_t> (rate / 2.0);
    const auto* processor = dynamic_cast<const Tessel2::Processor*> (&plugin);
    const auto atRest = [processor] {
        if (processor == nullptr)
            return true;
        const auto& crossfader = processor->getNormalCrossfader();
        return ! crossfader.isTransitioning() && crossfader.getCurrentConfiguration() == std::clamp (processor->getNormalFactorSetting(), 0, 2);
    };
    // Through the VST3 the report travels on the plug-in's own message thread, which a loaded
    // machine may hold back for longer than ten slices take to play: the value must also have
    // held for half a second of wall time. Even that is no bound, so the latency check also
    // waits for the host to be told the delay it measures.
    const auto heldLongEnough = std::chrono::milliseconds (500);
    std::vector<float> left (slice), right (slice);
    std::size_t played = 0;
    int latency = -1, stable = 0;
    auto heldSince = Clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds (120);
    while ((played < least || stable < 10 || Clock::now() - heldSince < heldLongEnough || latency <= 0 || ! atRest())
           && Clock::now() < deadline)
    {
        std::fill (left.begin(), left.end(), 0.0f);
        std::fill (right.begin(), right.end(), 0.0f);
        render (plugin, left, right, maxBlock, 1u);
        played += slice;
        t2test::runMessageLoopFor (std::chrono::milliseconds (5));
        const int now = plugin.getLatencySamples();
        stable = now == latency && now > 0 ? stable + 1 : 0;
        if (stable == 0)
            heldSince = Clock::now();
        latency = now;
    }
    return latency;
}

std::ptrdiff_t delayOfPeak (const std::vector<float>& channel)
{
    return std::distance (channel.begin(), std::max_element (channel.begin(), channel.end(),
                                                             [] (float a, float b) { return std::abs (a) < std::abs (b); }));
}

float peakOf (const std::vector<float>& channel) { return channel[static_cast<std::size_t> (delayOfPeak (channel))]; }

/** The latency the host reads once it reads `measured`, or after ten seconds the one it reads
    then. With the audio stopped the chain heard, and the latency the plug-in holds, stay as they
    are; but the plug-in tells the host from its message thread (through the VST3 the plug-in's
    own thread), which a loaded machine may hold back for longer than any settling time: the host
    then still reads the latency of the chain before the switch while the impulse already comes
    through the new one. Message thread. */
int reportedLatencyOnceTold (juce::AudioProcessor& plugin, std::ptrdiff_t measured)
{
    const int settled = plugin.getLatencySamples();
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds (10);
    while (plugin.getLatencySamples() != measured && Clock::now() < deadline)
        t2test::runMessageLoopFor (std::chrono::milliseconds (5));
    const int told = plugin.getLatencySamples();
    if (told != settled)
        std::printf ("[ host ] the host read latency %d when the audio stopped and %d %lld ms later\n", settled, told,
                     static_cast<long long> (std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count()));
    return told;
}

void checkLatencyAtEachFactor (juce::AudioProcessor& plugin, double rate, int maxBlock, const juce::MemoryBlock& neutral)
{
    // The sanitizer builds check the two factors whose chains differ most.
    for (const int factor : sanitized ? std::vector<int> { 2, 0 } : std::vector<int> { 2, 0, 1 })
    {
        SCOPED_TRACE ("factor " + std::to_string (factor));
        const auto state = withSelection (neutral, factor, false, 0);
        ASSERT_GT (state.getSize(), 0u);
        loadState (plugin, state);
        const int latency = settledLatency (plugin, rate, maxBlock);

        const int at = 1000;
        // Room for the longest chain even when the settled reading is still an earlier one.
        std::vector<float> left (static_cast<std::size_t> (at + latency + static_cast<int> (rate / 2))), right (left.size());
        left[at] = right[at] = 0.1f;
        render (plugin, left, right, maxBlock, 2u);
        const int reported = reportedLatencyOnceTold (plugin, delayOfPeak (left) - at);
        for (const auto* channel : { &left, &right })
        {
            EXPECT_EQ (delayOfPeak (*channel) - at, reported) << "the impulse's delay differs from the reported latency";
            EXPECT_NEAR (peakOf (*channel), 0.1f, 0.01f);
        }
    }
}

/** Noise brick-walled at `cutoff`, `length` samples, peaking at `peak`, faded in and out. */
std::vector<double> bandLimitedNoise (std::size_t length, double rate, double cutoff, double peak, unsigned seed)
{
    std::mt19937 rng (seed);
    std::normal_distribution<double> normal;
    std::vector<std::complex<double>> x (length);
    for (auto& v : x)
        v = normal (rng);
    t2test::fft (x, false);
    for (std::size_t k = 0; k < length; ++k)
        if (static_cast<double> (std::min (k, length - k)) * rate / static_cast<double> (length) > cutoff)
            x[k] = 0.0;
    t2test::fft (x, true);
    std::vector<double> y (length);
    double largest = 0.0;
    for (std::size_t i = 0; i < length; ++i)
    {
        y[i] = x[i].real();
        largest = std::max (largest, std::fabs (y[i]));
    }
    const std::size_t fade = length / 16;
    for (std::size_t i = 0; i < length; ++i)
    {
        double g = peak / largest;
        if (i < fade)
            g *= 0.5 - 0.5 * std::cos (std::numbers::pi * static_cast<double> (i) / static_cast<double> (fade));
        if (length - 1 - i < fade)
            g *= 0.5 - 0.5 * std::cos (std::numbers::pi * static_cast<double> (length - 1 - i) / static_cast<double> (fade));
        y[i] *= g;
    }
    return y;
}

/** With the strict true-peak limiter on, band-limited noise 12 dB over full scale leaves with its
    ideal true peak within the limiter's bound: its ceiling (-0.03 dBFS) plus what its 4x detector
    can miss of a tone at the material's highest frequency, plus the detector's ripple. */
void checkTruePeakBound (juce::AudioProcessor& plugin, double rate, int maxBlock, int factor, const juce::MemoryBlock& neutral, unsigned seed)
{
    SCOPED_TRACE ("true peak at factor " + std::to_string (factor));
    const auto state = withSelection (neutral, factor, true, 0);
    ASSERT_GT (state.getSize(), 0u);
    loadState (plugin, state);
    const int latency = settledLatency (plugin, rate, maxBlock);

    const double cutoff = std::min (20000.0, 0.45 * rate);
    const std::size_t length = sanitized ? (1u << 14) : (1u << 16);
    const auto material = bandLimitedNoise (length, rate, cutoff, std::pow (10.0, 12.0 / 20.0), seed);
    std::vector<float> left (length + static_cast<std::size_t> (latency)), right (left.size());
    for (std::size_t i = 0; i < length; ++i)
    {
        left[i] = static_cast<float> (material[i]);
        right[i] = static_cast<float> (-0.7 * material[(i + 37) % length]);
    }
    render (plugin, left, right, maxBlock, seed);

    const double ceiling = std::pow (10.0, -0.03 / 20.0);
    const double boundDb = -20.0 * std::log10 (std::cos (std::numbers::pi * cutoff / (4.0 * rate))) + 0.13;
    for (auto* channel : { &left, &right })
    {
        // The output of the material, then the silence the look-ahead lets out.
        std::vector<float> y (channel->begin() + latency, channel->end());
        y.resize (length);
        const double idealDb = 20.0 * std::log10 (std::max (t2test::reconstructedPeak (y), 1.0e-30) / ceiling);
        std::printf ("[ host ] true peak at %.1f kHz, factor %d: ideal %+.3f dB over the ceiling (bound %+.3f dB)\n", rate / 1000.0,
                     factor, idealDb, boundDb);
        EXPECT_LE (idealDb, boundDb);
        EXPECT_GT (idealDb, -3.0) << "limited, not muted";
    }
}

/** The saved state restored in a fresh instance renders what the instance it came from renders
    once prepared again, bit for bit. */
void checkFreshInstanceRendersTheSame (Session& session, double rate, int maxBlock, unsigned seed)
{
    auto& plugin = *session.plugin;
    const auto state = saveState (plugin);
    plugin.releaseResources();
    prepare (plugin, rate, maxBlock);

    auto fresh = createPlugin (rate, maxBlock);
    ASSERT_NE (fresh, nullptr);
    loadState (*fresh, state);
    prepare (*fresh, rate, maxBlock);
    waitForEveryChain (plugin);
    waitForEveryChain (*fresh);

    InputSource source (seed, rate);
    const auto length = static_cast<std::size_t> (rate / 2);
    std::vector<float> left (length), right (length);
    for (std::size_t i = 0; i < length; ++i)
    {
        float l = 0.0f, r = 0.0f;
        // Only the finite material: a non-finite input would make the comparison meaningless.
        if (source.next (l, r))
            l = r = 0.0f;
        left[i] = l;
        right[i] = r;
    }
    auto freshLeft = left, freshRight = right;
    render (plugin, left, right, maxBlock, seed);
    render (*fresh, freshLeft, freshRight, maxBlock, seed);
    std::size_t differing = 0, first = length;
    for (std::size_t i = 0; i < length; ++i)
        if (std::memcmp (&left[i], &freshLeft[i], sizeof (float)) != 0 || std::memcmp (&right[i], &freshRight[i], sizeof (float)) != 0)
        {
            first = std::min (first, i);
            ++differing;
        }
    EXPECT_EQ (differing, 0u) << "the fresh instance differs from sample " << first;
    const auto freshState = saveState (*fresh);
    const auto sourceState = saveState (plugin);
    EXPECT_TRUE (freshState == sourceState) << "the fresh instance saves another session:"
                                            << (freshState == sourceState ? std::string() : differences (sourceState, freshState));
    fresh->releaseResources();
}

// ---------------------------------------------------------------------------------------------

constexpr double rates[] = { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 };
constexpr int blockSizes[] = { 16, 64, 128, 256, 480, 512, 1024, 2048 };

struct Case
{
    bool hosted;
    unsigned seed;
    /** Seconds of audio in the session in the normal build (the sanitizer builds play two). */
    double seconds = 60.0;
};

class HostileHost : public ::testing::TestWithParam<Case>
{
};

/** A random session of `runs` runs; returns the last run's rate and block size. */
std::pair<double, int> playSession (Session& session, unsigned seed, double seconds)
{
    std::mt19937 rng (seed);
    // Two seconds under the sanitizers.
    const double secondsPerSeed = sanitized ? 2.0 : seconds;
    const int runs = sanitized ? 2 : 4;
    auto& plugin = *session.plugin;
    double rate = 48000.0;
    int maxBlock = 512;
    for (int run = 0; run < runs; ++run)
    {
        rate = rates[rng() % std::size (rates)];
        maxBlock = blockSizes[rng() % std::size (blockSizes)];
        SCOPED_TRACE ("run " + std::to_string (run) + " at " + std::to_string (rate) + " Hz, blocks up to " + std::to_string (maxBlock));
        prepare (plugin, rate, maxBlock);
        // Rates above 48 kHz cost more per second: fewer seconds there.
        playRun (session, rng, rate, maxBlock, secondsPerSeed / runs * std::min (1.0, 48000.0 / rate * 1.5));
        if (::testing::Test::HasFailure())
            break;
        if ((rng() & 1) != 0)
            plugin.reset();
        else
            plugin.releaseResources();
    }
    // The checks after it need a quiet host, at the last run's rate after a preparation.
    prepare (plugin, rate, maxBlock);
    waitForEveryChain (plugin);
    return { rate, maxBlock };
}

// One session per seed, then the checks with the audio stopped that need a session behind them
// (a session is the program's cost).
TEST_P (HostileHost, SurvivesARandomSessionThenKeepsTheTruePeakBoundAndReportsItsLatency)
{
    const unsigned seed = GetParam().seed;
    hostedBinary = GetParam().hosted;
    Session session;
    session.plugin = createPlugin (48000.0, 512);
    ASSERT_NE (session.plugin, nullptr) << "the plug-in did not load";
    const auto [rate, maxBlock] = playSession (session, seed, GetParam().seconds);
    if (::testing::Test::HasFailure())
        return;
    const auto neutral = neutralState (rate, maxBlock);
    ASSERT_GT (neutral.getSize(), 0u);
    checkTruePeakBound (*session.plugin, rate, maxBlock, static_cast<int> (seed % 3), neutral, seed);
    checkLatencyAtEachFactor (*session.plugin, rate, maxBlock, neutral);
    session.plugin->releaseResources();
}

// A session of its own, whose last saved state is restored. The session, and so that state,
// differs from run to run (the message thread's actions race the audio thread), so a run covers
// some monitor modes, engines and factors only; the monitor stage's own tests hold each
// convolution mode to the same output after a preparation, wherever its response came from.
TEST_P (HostileHost, AfterARandomSessionRestoresBitForBit)
{
    const unsigned seed = GetParam().seed;
    hostedBinary = GetParam().hosted;
    Session session;
    session.plugin = createPlugin (48000.0, 512);
    ASSERT_NE (session.plugin, nullptr) << "the plug-in did not load";
    const auto [rate, maxBlock] = playSession (session, seed, GetParam().seconds);
    if (::testing::Test::HasFailure())
        return;

    // The last random session, saved and restored in a fresh instance.
    ASSERT_FALSE (session.saved.empty());
    loadState (*session.plugin, session.saved.back());
    t2test::runMessageLoopFor (std::chrono::milliseconds (50));
    checkFreshInstanceRendersTheSame (session, rate, maxBlock, seed);
    session.plugin->releaseResources();
}

// The built VST3 where the formats are built, and an instance of this process in every build
// (the sanitizer builds run one seed). The session through the VST3 is shorter: what it adds
// is JUCE's hosting and wrapper around the same plug-in, whose faults show in the sequence of
// preparations, resets and blocks of each run rather than in the length of the audio. Seed 41 in
// this process is the session that found a first-edition parameter ("ts1_cleanMix", range 0.1 to
// 2) re-saving one float step away from what was saved before, after a damaged state was refused;
// it keeps that mended. Seed 11 through the VST3 is the session that found a refused state
// followed by two parameters standing where a snapshot morph had left them: the damaged state had
// been loaded while a morph still ran, which JUCE's wrapper can cut short (see
// `AudioThread::holdAutomation`); the check now waits for the morph to run out.
#if defined (T2_VST3_BINARY)
INSTANTIATE_TEST_SUITE_P (Vst3, HostileHost, ::testing::Values (Case { true, 37u, 15.0 }, Case { true, 11u, 15.0 }),
                          [] (const auto& info) { return "seed" + std::to_string (info.param.seed); });
#endif
#if defined (T2_SANITIZED)
INSTANTIATE_TEST_SUITE_P (InProcess, HostileHost, ::testing::Values (Case { false, 11u }),
                          [] (const auto& info) { return "seed" + std::to_string (info.param.seed); });
#else
INSTANTIATE_TEST_SUITE_P (InProcess, HostileHost, ::testing::Values (Case { false, 11u }, Case { false, 41u }),
                          [] (const auto& info) { return "seed" + std::to_string (info.param.seed); });
#endif
} // namespace
