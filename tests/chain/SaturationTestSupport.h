/*
 * Moves raw float arrays between tests and numpy scripts, makes repeatable test signals and
 * records what a saturation stage hands to its telemetry sink. A test can save its input with
 * `writeFloats`, let `runPython` compute a reference into another file and load that with
 * `readFloats`. The files hold samples only, with no header or length, so the reader has to know
 * the count. `RecordingSink` appends its calls to one list in arrival order, so both the sequence
 * and the samples can be checked.
 */
#pragma once

#include "dsp/filters/DspBuffer.h"
#include "metering/SaturationResidualTelemetrySink.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// What the saturation block's tests share: float files for the numpy references, the reference
// runner and a sink that records the hand-off.
namespace t2test::saturation
{
/** One signal per channel. */
using Signals = std::vector<std::vector<float>>;

inline void writeFloats (const std::filesystem::path& path, const std::vector<float>& values)
{
    // The stream is a temporary that closes at the end of this statement, so the data is written
    // out before a script started next opens the file.
    std::ofstream (path, std::ios::binary)
        .write (reinterpret_cast<const char*> (values.data()), static_cast<std::streamsize> (values.size() * sizeof (float)));
}

inline std::vector<float> readFloats (const std::filesystem::path& path, std::size_t count)
{
    // The NaN fill marks samples that a missing or short file did not deliver: NaN fails
    // comparisons with a reference, where zeros could pass as silence.
    std::vector<float> values (count, std::nanf (""));
    std::ifstream (path, std::ios::binary).read (reinterpret_cast<char*> (values.data()), static_cast<std::streamsize> (count * sizeof (float)));
    return values;
}

/** Runs an inline numpy script with /usr/bin/python3; its output, and `ok` when it exited with 0. */
struct ScriptResult
{
    bool ok = false;
    std::string output;
};

inline ScriptResult runPython (const char* script, const juce::StringArray& arguments = {})
{
    // The script text follows `-c`, so the extra arguments reach it as `sys.argv[1:]`.
    juce::StringArray command { "/usr/bin/python3", "-c", script };
    command.addArray (arguments);
    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return { false, "cannot start /usr/bin/python3" };
    ScriptResult result;
    // Read before waiting: a child that fills the output pipe blocks until someone drains it, so
    // waiting first could stall. As stderr is captured too, a Python traceback ends up in
    // `output`.
    result.output = process.readAllProcessOutput().toStdString();
    process.waitForProcessToFinish (60000);
    result.ok = process.getExitCode() == 0;
    return result;
}

/** Uniform noise in [-amplitude, amplitude], reproducible per seed. */
inline std::vector<float> noise (std::size_t length, unsigned seed, float amplitude)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> u (-amplitude, amplitude);
    std::vector<float> x (length);
    for (auto& v : x)
        v = u (rng);
    return x;
}

inline std::vector<float> sine (std::size_t length, double rate, double hz, float amplitude, double phase = 0.0)
{
    // The phase is in radians. Each sample is computed from its index in double precision, so no
    // phase error builds up over long signals. At rate 48000 and 12000 Hz, sample 1 is sin(pi/2),
    // the full amplitude.
    std::vector<float> x (length);
    for (std::size_t i = 0; i < length; ++i)
        x[i] = amplitude * static_cast<float> (std::sin (2.0 * 3.14159265358979323846 * hz * static_cast<double> (i) / rate + phase));
    return x;
}

/** A sink that records the two hand-off calls of each block. */
class RecordingSink final : public Tessel2::SaturationResidualTelemetrySink
{
public:
    // One recorded call. `exponent`, `tag`, `legacy` and `stageActive` are filled by `acquireSlot`
    // alone; the other kinds leave them at their defaults.
    struct Call
    {
        enum Kind
        {
            acquire,
            commit,
            commitDelayed,
            abandon
        } kind = acquire;
        Signals samples;
        int exponent = -1;
        const void* tag = nullptr;
        bool legacy = true;
        bool stageActive = false;
        std::int32_t slot = -1;
    };

    std::int32_t acquireSlot (const core::dsp::DspBuffer& input, int oversamplingExponent, const void* sourceTag, bool legacy,
                              bool stageActive) noexcept override
    {
        Call call;
        call.kind = Call::acquire;
        // Copied at once, because the buffer refers to the caller's samples and in-place
        // processing would overwrite them before the test looks.
        call.samples = copy (input);
        call.exponent = oversamplingExponent;
        call.tag = sourceTag;
        call.legacy = legacy;
        call.stageActive = stageActive;
        call.slot = nextSlot;
        calls.push_back (std::move (call));
        // The answer stays the same until a test changes `nextSlot`, so repeated acquires share
        // one slot number. A refused acquire (-1) is recorded as well.
        return nextSlot;
    }

    void commitSlot (std::int32_t slot, const core::dsp::DspBuffer& output) noexcept override { record (Call::commit, slot, output); }
    void commitDelayedSlot (std::int32_t slot, const core::dsp::DspBuffer& output) noexcept override
    {
        record (Call::commitDelayed, slot, output);
    }
    void abandonSlot (std::int32_t slot) noexcept override { record (Call::abandon, slot, {}); }

    /** What `acquireSlot` answers (-1: no slot). */
    std::int32_t nextSlot = 5;
    std::vector<Call> calls;

private:
    static Signals copy (const core::dsp::DspBuffer& view)
    {
        Signals s (static_cast<std::size_t> (view.getNumChannels()));
        for (int c = 0; c < view.getNumChannels(); ++c)
            s[static_cast<std::size_t> (c)].assign (view.getReadPointer (c), view.getReadPointer (c) + view.getNumSamples());
        return s;
    }

    // Shared by the commit and abandon calls. It allocates, so this sink does not suit a test that
    // counts allocations.
    void record (Call::Kind kind, std::int32_t slot, const core::dsp::DspBuffer& view)
    {
        Call call;
        call.kind = kind;
        call.slot = slot;
        call.samples = copy (view);
        calls.push_back (std::move (call));
    }
};
} // namespace t2test::saturation
