// Cost of the strict true-peak limiter per second of stereo audio at 48 kHz: each iteration
// limits one second, so the time per iteration is the processing time per second of audio and
// "realtime" is how many seconds of audio one second of processing handles.
//
// Side by side (when the build found lilv): the same material, in the same blocks, also goes
// through peer limiters' LV2 binaries, loaded with lilv from the system's LV2 path: x42's dpl in
// its true-peak mode (threshold -1 dB, input gain 0 dB) and, where installed, LSP's limiter with
// eight-times oversampling. Each iteration times one second through each on the thread's CPU
// clock; "ratio_dpl" is dpl's CPU time over ours (above 1: ours is faster). The iteration time
// is ours alone.

#include "dsp/dynamics/limiter/StrictTruePeakLimiter.h"
#include "dsp/dynamics/limiter/correctTruePeakMeter.h"
#include "dsp/filters/SpecWrapper.h"

#include <benchmark/benchmark.h>

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#if T2_BENCH_HAVE_LILV
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>

#include <cstdio>
#include <cstring>
#endif

namespace
{
using Limiter = Brontal::StrictTruePeakLimiter<Tessel2::correctTruePeakMeter, 2>;

constexpr double rate = 48000.0;
constexpr int second = 48000;

// The values serve as benchmark arguments and as indexes into materialNames, so both lists must
// keep the same order.
enum Material { quietMusic, loudMusic, loudNoise, loudSquares, loudPinkNoise };

const char* const materialNames[] = { "quiet music (no limiting)", "music +12 dB", "noise +12 dB", "naive squares +12 dB",
                                      "band-limited pink noise +12 dB" };

/** Music-like material: plucked harmonic tones, a kick and noise bursts, one channel each. */
std::vector<float> music (unsigned seed)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<double> uniform (0.0, 1.0);
    std::vector<float> x (second, 0.0f);
    // Notes start every 3000 samples and last 6000, so neighbours overlap by half. The last one
    // starts at 42000 and ends exactly at the end of the vector.
    for (int start = 0; start + 6000 <= second; start += 3000)
    {
        // The pitch is a whole number of semitones, 0 to 35, above 110 Hz, so it reaches about 831
        // Hz.
        const double f0 = 110.0 * std::pow (2.0, std::floor (uniform (generator) * 36.0) / 12.0);
        for (int i = 0; i < 6000; ++i)
        {
            const double t = i / rate;
            double v = 0.0;
            // Harmonics fall off as 1/h and stop below 18 kHz, well under the 24 kHz limit, so the
            // tone does not alias. At 110 Hz that makes 163 of them.
            for (int h = 1; h * f0 < 18000.0; h += 1)
                v += std::sin (2.0 * std::numbers::pi * h * f0 * t) / h;
            // The harmonic sum decays at rate 5 and the 55 Hz kick, twice as strong, at rate 15,
            // so the kick dies away first.
            v = v * std::exp (-t * 5.0) + std::exp (-t * 15.0) * std::sin (2.0 * std::numbers::pi * 55.0 * t) * 2.0;
            // The noise burst covers the first 600 samples and falls by a factor of e every 100.
            if (i < 600)
                v += (uniform (generator) - 0.5) * std::exp (-i / 100.0);
            // Adding rather than assigning keeps the tail of the previous note, which still sounds
            // here.
            x[static_cast<std::size_t> (start + i)] += static_cast<float> (v);
        }
    }
    return x;
}

std::vector<float> noise (unsigned seed)
{
    std::mt19937 generator (seed);
    std::normal_distribution<float> gauss;
    std::vector<float> x (second);
    float previous = 0.0f;
    for (auto& s : x)
    {
        const float v = gauss (generator);
        // Averaging two neighbouring samples cancels a signal at 24 kHz completely. The first
        // sample is averaged with zero.
        s = 0.5f * (v + previous); // a gentle low-pass: most energy below 20 kHz
        previous = v;
    }
    return x;
}

std::vector<float> squares (unsigned seed)
{
    std::vector<float> x (second);
    // Seed 1 gives a period of 48 samples (1 kHz) and seed 2 a period of 7 (about 6.9 kHz), so the
    // two channels differ. With 7 the integer half is 3, which makes three high samples and four
    // low ones.
    const int period = seed % 2 == 0 ? 7 : 48;
    for (int i = 0; i < second; ++i)
        x[static_cast<std::size_t> (i)] = (i % period) < period / 2 ? 1.0f : -1.0f;
    return x;
}

/** Pink noise (Kellet's refined filter on white noise) band-limited to 18 kHz by a 63-tap
    Blackman-windowed sinc. */
std::vector<float> pinkNoise (unsigned seed)
{
    std::mt19937 generator (seed);
    std::normal_distribution<double> gauss;
    constexpr int taps = 63;
    // The extra samples give the filter below a full history from its first output on. The highest
    // index it reads is 47999 + 62 = 48061, inside the 48063 elements.
    std::vector<double> pink (second + taps);
    double b0 = 0.0, b1 = 0.0, b2 = 0.0, b3 = 0.0, b4 = 0.0, b5 = 0.0, b6 = 0.0;
    for (auto& s : pink)
    {
        const double w = gauss (generator);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        s = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        // This is set after the sum, so b6 adds a share of the previous white sample to the next
        // output. Moving it up would remove that one-sample delay.
        b6 = w * 0.115926;
    }
    std::vector<double> h (taps);
    // In cycles per sample: 18000 / 48000 = 0.375.
    const double cutoff = 18000.0 / rate;
    for (int t = 0; t < taps; ++t)
    {
        // The integer division gives 31, so m runs from -31 to 31 and the taps are symmetric
        // around the middle one.
        const double m = t - (taps - 1) / 2;
        // At m = 0 the quotient would be 0 / 0, so its limit, 2 * 0.375 = 0.75, is used instead.
        const double sinc = m == 0.0 ? 2.0 * cutoff : std::sin (2.0 * std::numbers::pi * cutoff * m) / (std::numbers::pi * m);
        const double phase = 2.0 * std::numbers::pi * t / (taps - 1);
        // The window is 0.42 - 0.5 + 0.08 = 0 at both ends and 0.42 + 0.5 + 0.08 = 1 in the
        // middle, which fades the cut-off sinc out smoothly.
        h[static_cast<std::size_t> (t)] = sinc * (0.42 - 0.5 * std::cos (phase) + 0.08 * std::cos (2.0 * phase));
    }
    std::vector<float> x (second);
    for (int i = 0; i < second; ++i)
    {
        double sum = 0.0;
        for (int t = 0; t < taps; ++t)
            sum += h[static_cast<std::size_t> (t)] * pink[static_cast<std::size_t> (i + taps - 1 - t)];
        x[static_cast<std::size_t> (i)] = static_cast<float> (sum);
    }
    return x;
}

/** The material scaled so that its sample peak lies the given level above the ceiling. */
std::vector<float> material (Material m, unsigned seed, float ceiling)
{
    // Both music materials fall through to music(); they differ only in the level chosen below.
    auto x = m == loudNoise ? noise (seed) : m == loudSquares ? squares (seed) : m == loudPinkNoise ? pinkNoise (seed) : music (seed);
    float peak = 0.0f;
    for (const float s : x)
        peak = std::max (peak, std::fabs (s));
    const float levelDb = m == quietMusic ? -20.0f : 12.0f;
    // The ceiling is a linear amplitude. +12 dB is a factor of about 3.98, so with a ceiling of
    // 0.9 and a raw peak of 2 the gain is about 1.79; -20 dB puts the peak at a tenth of the
    // ceiling. The material must not be silent, because the peak is the divisor.
    const float gain = ceiling * std::pow (10.0f, levelDb / 20.0f) / peak;
    for (auto& s : x)
        s *= gain;
    return x;
}

/** Our limiter as the mastering chain sets it up, with its own stereo input. */
struct OurLimiter
{
    OurLimiter (int blockSize, Material m, bool linked)
        : spec (std::make_shared<core::SpecWrapper> (blockSize, 2, rate)), meter (spec), limiter (spec, &meter)
    {
        limiter.setLookAheadMs (3.0f);
        limiter.setStereoLinked (linked);
        // The level is taken from the limiter's own ceiling, so the amount of limiting stays the
        // same if that ceiling changes. The two seeds give the channels different material.
        input[0] = material (m, 1, limiter.getCeiling());
        input[1] = material (m, 2, limiter.getCeiling());
        block.setSize (2, blockSize);
    }

    /** Limits one second of the material in blocks. */
    void runOneSecond()
    {
        const int blockSize = block.getNumSamples();
        // Only whole blocks are run: 64 gives 750 of them, while 512 gives 93, which is 47616
        // samples.
        for (int start = 0; start + blockSize <= second; start += blockSize)
        {
            // The limiter works in place on block, so input stays unchanged for the next iteration
            // and for the peers. The copy counts towards our time, as the peers' copies count
            // towards theirs.
            for (int c = 0; c < 2; ++c)
                std::copy_n (input[c].begin() + start, blockSize, block.getWritePointer (c));
            limiter.process (block);
        }
        benchmark::DoNotOptimize (block.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    std::shared_ptr<core::SpecWrapper> spec;
    // The limiter is given this object's address, so the meter must be declared before it: it is
    // then built first and destroyed last.
    Tessel2::correctTruePeakMeter meter;
    Limiter limiter;
    std::vector<float> input[2];
    core::dsp::DspBuffer block;
};

void TruePeakLimiterPerSecond (benchmark::State& state)
{
    const auto m = static_cast<Material> (state.range (0));
    const int blockSize = static_cast<int> (state.range (1));
    const bool linked = state.range (2) != 0;
    // Building the limiter and generating the material happen before the loop and are not timed.
    // The limiter's state carries over from one iteration to the next.
    OurLimiter ours (blockSize, m, linked);
    juce::ScopedNoDenormals noDenormals;
    for (auto _ : state)
        ours.runOneSecond();
    // This is iterations over time without inversion: 100 iterations in 0.2 s give 500 seconds of
    // audio per second.
    state.counters["realtime"] = benchmark::Counter (1.0, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel (std::string (materialNames[m]) + (linked ? ", linked" : ", unlinked"));
}

#if T2_BENCH_HAVE_LILV
double threadSeconds() noexcept
{
    // This clock advances only while the calling thread runs, so time lost to other processes is
    // left out, and so is work a plug-in might do on threads of its own.
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double> (t.tv_sec) + 1.0e-9 * static_cast<double> (t.tv_nsec);
}

/** A peer's stereo LV2 plug-in loaded through lilv, every port connected: audio to our buffers,
    control inputs to their defaults unless set, atom inputs to an empty sequence. It needs only
    the URID map, which this host provides. */
class PeerPlugin
{
public:
    PeerPlugin (const char* uri, int blockSize, std::vector<std::pair<std::string, float>> settings)
        : world (lilv_world_new())
    {
        // This scans the whole LV2 path, which can be slow, so it belongs in the constructor,
        // outside the timed loop.
        lilv_world_load_all (world);
        LilvNode* uriNode = lilv_new_uri (world, uri);
        plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uriNode);
        lilv_node_free (uriNode);
        // From here on, an early return leaves instance null. isReady() then reports false and the
        // destructor frees just the world.
        if (plugin == nullptr)
            return;

        map.handle = this;
        map.map = [] (LV2_URID_Map_Handle handle, const char* name) -> LV2_URID {
            auto& names = static_cast<PeerPlugin*> (handle)->uridNames;
            // An id is the name's position plus one, because LV2 reserves 0 for "no id". The first
            // name gets 1, the second 2, and asking for the first again gives 1. Names are never
            // removed, so an id stays valid for the object's lifetime.
            const auto found = std::find (names.begin(), names.end(), name);
            if (found != names.end())
                return static_cast<LV2_URID> (found - names.begin() + 1);
            names.emplace_back (name);
            return static_cast<LV2_URID> (names.size());
        };
        mapFeature = { LV2_URID__map, &map };
        features[0] = &mapFeature;
        // LV2 expects the feature list to end with a null pointer.
        features[1] = nullptr;
        instance = lilv_plugin_instantiate (plugin, rate, features);
        if (instance == nullptr)
            return;

        LilvNode* audioClass = lilv_new_uri (world, LILV_URI_AUDIO_PORT);
        LilvNode* controlClass = lilv_new_uri (world, LILV_URI_CONTROL_PORT);
        LilvNode* atomClass = lilv_new_uri (world, LV2_ATOM__AtomPort);
        LilvNode* inputClass = lilv_new_uri (world, LILV_URI_INPUT_PORT);
        const uint32_t ports = lilv_plugin_get_num_ports (plugin);
        // Both vectors get their final size before any port is connected. The plug-in keeps the
        // addresses of their contents, so a later resize would leave it with dangling pointers.
        controls.assign (ports, 0.0f);
        atoms.assign (ports, std::vector<std::uint8_t> (8192, 0));
        int audioIn = 0, audioOut = 0;
        for (uint32_t p = 0; p < ports; ++p)
        {
            const LilvPort* port = lilv_plugin_get_port_by_index (plugin, p);
            const bool input = lilv_port_is_a (plugin, port, inputClass);
            const std::string symbol = lilv_node_as_string (lilv_port_get_symbol (plugin, port));
            if (lilv_port_is_a (plugin, port, audioClass))
            {
                auto& buffers = input ? in : out;
                int& index = input ? audioIn : audioOut;
                // The first two audio ports in each direction get buffers. Further ones are merely
                // counted, which makes the check after the loop reject the plug-in.
                if (index < 2)
                {
                    buffers[static_cast<std::size_t> (index)].assign (static_cast<std::size_t> (blockSize), 0.0f);
                    lilv_instance_connect_port (instance, p, buffers[static_cast<std::size_t> (index)].data());
                }
                ++index;
            }
            else if (lilv_port_is_a (plugin, port, controlClass))
            {
                LilvNode* fallback = nullptr;
                // lilv hands over a newly made node, or leaves the pointer null when the port
                // states no default. The node must be freed here; lilv_node_free accepts null.
                lilv_port_get_range (plugin, port, &fallback, nullptr, nullptr);
                controls[p] = fallback != nullptr ? lilv_node_as_float (fallback) : 0.0f;
                lilv_node_free (fallback);
                // Settings are matched by port symbol. A name that fits no port is ignored without
                // a message, so a misspelt one leaves the default in place.
                for (const auto& [name, value] : settings)
                    if (name == symbol)
                        controls[p] = value;
                lilv_instance_connect_port (instance, p, &controls[p]);
            }
            else if (lilv_port_is_a (plugin, port, atomClass))
            {
                auto* atom = reinterpret_cast<LV2_Atom_Sequence*> (atoms[p].data());
                if (input)
                {
                    // The size leaves out the atom header itself. Just the sequence body's own
                    // header remains, which means no events.
                    atom->atom.size = sizeof (LV2_Atom_Sequence_Body);
                    atom->atom.type = map.map (this, LV2_ATOM__Sequence);
                }
                else
                {
                    // This is the room after the header: 8192 - 8 = 8184 bytes.
                    atom->atom.size = static_cast<uint32_t> (atoms[p].size() - sizeof (LV2_Atom));
                    atom->atom.type = map.map (this, LV2_ATOM__Chunk);
                }
                lilv_instance_connect_port (instance, p, atom);
            }
            else
            {
                lilv_instance_connect_port (instance, p, nullptr);
            }
        }
        lilv_node_free (audioClass);
        lilv_node_free (controlClass);
        lilv_node_free (atomClass);
        lilv_node_free (inputClass);
        // runOneSecond feeds exactly two inputs and two outputs. The instance is freed and set to
        // null here because it was never activated, and the destructor deactivates whatever is not
        // null.
        if (audioIn != 2 || audioOut != 2)
        {
            lilv_instance_free (instance);
            instance = nullptr;
            return;
        }
        lilv_instance_activate (instance);
        // The parameter hides the member, hence this->. The member stays 0 in an object that is
        // not ready.
        this->blockSize = blockSize;
    }

    ~PeerPlugin()
    {
        // The instance goes before the world, because the plug-in description it was made from
        // belongs to the world.
        if (instance != nullptr)
        {
            lilv_instance_deactivate (instance);
            lilv_instance_free (instance);
        }
        lilv_world_free (world);
    }

    // The plug-in holds pointers to this object's map and buffers, and the map's handle is this. A
    // copy would still refer to the original, so copying is ruled out, and with it moving.
    PeerPlugin (const PeerPlugin&) = delete;
    PeerPlugin& operator= (const PeerPlugin&) = delete;

    // Callers must check this before runOneSecond: without an instance there is nothing to run,
    // and a block size of 0 would keep its loop from ever advancing.
    [[nodiscard]] bool isReady() const noexcept { return instance != nullptr; }

    /** Runs one second of the stereo input through the plug-in in blocks. */
    void runOneSecond (const std::vector<float> (&input)[2])
    {
        for (int start = 0; start + blockSize <= second; start += blockSize)
        {
            // The ports were connected once to these buffers, so the input is copied into them
            // rather than the ports being reconnected for every block.
            for (std::size_t c = 0; c < 2; ++c)
                std::copy_n (input[c].begin() + start, blockSize, in[c].begin());
            resetOutputAtoms();
            lilv_instance_run (instance, static_cast<uint32_t> (blockSize));
        }
        benchmark::DoNotOptimize (out[0].data());
        benchmark::ClobberMemory();
    }

private:
    void resetOutputAtoms() noexcept
    {
        // An output sequence's size says how much room the plug-in has; it writes what it used.
        for (auto& buffer : atoms)
        {
            auto* atom = reinterpret_cast<LV2_Atom*> (buffer.data());
            if (atom->type == chunkType)
                atom->size = static_cast<uint32_t> (buffer.size() - sizeof (LV2_Atom));
        }
    }

    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    LV2_URID_Map map {};
    LV2_Feature mapFeature {};
    const LV2_Feature* features[2] {};
    std::vector<std::string> uridNames;
    LV2_URID chunkType = 0;
    std::vector<float> controls;
    std::vector<std::vector<std::uint8_t>> atoms;
    std::vector<float> in[2], out[2];
    int blockSize = 0;

public:
    // The constructor may have mapped this name already; the lookup then returns the same id.
    void noteChunkType() { chunkType = map.map (this, LV2_ATOM__Chunk); }
};

constexpr const char* dplUri = "http://gareus.org/oss/lv2/dpl#stereo";
constexpr const char* lspUri = "http://lsp-plug.in/plugins/lv2/limiter_stereo";

/** Ours, dpl and (with a third argument of 1) LSP's limiter on the same material and blocks. */
void TruePeakLimiterSideBySide (benchmark::State& state)
{
    const auto m = static_cast<Material> (state.range (0));
    const int blockSize = static_cast<int> (state.range (1));
    const bool withLsp = state.range (2) != 0;
    OurLimiter ours (blockSize, m, true);
    PeerPlugin dpl (dplUri, blockSize, { { "enable", 1.0f }, { "threshold", -1.0f }, { "truepeak", 1.0f }, { "gain", 0.0f } });
    // Returning here matters, because the loop below would otherwise run a plug-in that has no
    // instance.
    if (! dpl.isReady())
    {
        state.SkipWithError ("x42's dpl LV2 (http://gareus.org/oss/lv2/dpl#stereo) is not installed or failed to load (Debian package x42-plugins)");
        return;
    }
    dpl.noteChunkType();
    // LSP's limiter: ceiling -1 dB (linear), eight-times full oversampling, no dither, unity gains.
    std::unique_ptr<PeerPlugin> lsp;
    if (withLsp)
    {
        // The threshold of -1 dB is passed as a linear value, about 0.891.
        lsp = std::make_unique<PeerPlugin> (lspUri, blockSize,
                                            std::vector<std::pair<std::string, float>> {
                                                { "th", std::pow (10.0f, -1.0f / 20.0f) }, { "ovs", 19.0f }, { "dith", 0.0f },
                                                { "g_in", 1.0f }, { "g_out", 1.0f }, { "boost", 0.0f } });
        if (! lsp->isReady())
        {
            state.SkipWithError ("LSP's limiter LV2 (http://lsp-plug.in/plugins/lv2/limiter_stereo) is not installed or failed to load (Debian package lsp-plugins-lv2)");
            return;
        }
        lsp->noteChunkType();
    }

    juce::ScopedNoDenormals noDenormals;
    double ourSeconds = 0.0, dplSeconds = 0.0, lspSeconds = 0.0;
    for (auto _ : state)
    {
        // Each reading ends one limiter's span and starts the next one's, so the three differences
        // do not overlap. Without LSP's limiter, t3 - t2 holds just the cost of reading the clock
        // and is not reported.
        const double t0 = threadSeconds();
        ours.runOneSecond();
        const double t1 = threadSeconds();
        dpl.runOneSecond (ours.input);
        const double t2 = threadSeconds();
        if (lsp != nullptr)
            lsp->runOneSecond (ours.input);
        const double t3 = threadSeconds();
        // With UseManualTime in the registration, this is the time the harness reports and uses to
        // choose the number of iterations, so the peers' time does not affect either.
        state.SetIterationTime (t1 - t0);
        ourSeconds += t1 - t0;
        dplSeconds += t2 - t1;
        lspSeconds += t3 - t2;
    }
    const auto iterations = static_cast<double> (state.iterations());
    // These counters carry no flags and are shown as computed. With 100 iterations, 0.2 s for ours
    // and 0.5 s for dpl, they read 500, 200 and a ratio of 2.5. The lower bound avoids a division
    // by zero.
    state.counters["realtime"] = iterations / std::max (ourSeconds, 1.0e-12);
    state.counters["realtime_dpl"] = iterations / std::max (dplSeconds, 1.0e-12);
    state.counters["ratio_dpl"] = dplSeconds / std::max (ourSeconds, 1.0e-12);
    if (lsp != nullptr)
    {
        state.counters["realtime_lsp"] = iterations / std::max (lspSeconds, 1.0e-12);
        state.counters["ratio_lsp"] = lspSeconds / std::max (ourSeconds, 1.0e-12);
    }
    state.SetLabel (std::string (materialNames[m]) + ", linked; CPU time of one thread");
}
#endif
} // namespace

// The arguments are material, block size and linked. The product gives 5 x 3 = 15 linked runs, and
// the extra line adds one unlinked run for comparison.
BENCHMARK (TruePeakLimiterPerSecond)
    ->ArgsProduct ({ { quietMusic, loudMusic, loudNoise, loudSquares, loudPinkNoise }, { 512, 64, 16 }, { 1 } })
    ->Args ({ loudMusic, 512, 0 })
    ->Unit (benchmark::kMillisecond);

#if T2_BENCH_HAVE_LILV
// Here the third argument switches LSP's limiter on, not linking. The product gives eight runs
// against dpl alone, and two more add LSP's limiter, so a system without it still gets the first
// eight.
BENCHMARK (TruePeakLimiterSideBySide)
    ->ArgsProduct ({ { loudMusic, loudNoise, loudSquares, loudPinkNoise }, { 512, 64 }, { 0 } })
    ->Args ({ loudMusic, 512, 1 })
    ->Args ({ loudMusic, 64, 1 })
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
#endif
