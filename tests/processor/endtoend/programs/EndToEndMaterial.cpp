/*
 * Builds the test signals and measures them, mostly as pure functions over Stereo values. The
 * music path runs from note lists to MIDI bytes, through a fluidsynth child process to a WAV file,
 * and then to a scaled, padded signal. Two caches shorten that path: a folder of WAV files shared
 * between processes, and a map inside music() that lives as long as the process. Band limiting,
 * upsampling and the ideal true peak share one pair of FFT helpers, spectrum() and reconstruct(),
 * so they all treat the signal as one period of a repeating one. A render that cannot be made
 * comes back as an empty Stereo, which callers have to check.
 */
#include "tests/processor/endtoend/programs/EndToEndMaterial.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <ebur128.h>
#include <fftw3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <tuple>

namespace t2e2e
{
namespace
{
//==============================================================================
// The Standard MIDI File.
void appendVariableLength (std::vector<std::uint8_t>& out, std::uint32_t value)
{
    // Five groups of 7 bits hold a whole 32-bit value. The groups are collected lowest first and
    // pushed out in reverse, and all but the last byte written carry the continuation bit 0x80.
    // For example 480 = 3 * 128 + 96 becomes 0x83 0x60.
    std::uint8_t bytes[5];
    int n = 0;
    bytes[n++] = static_cast<std::uint8_t> (value & 0x7f);
    while ((value >>= 7) != 0)
        bytes[n++] = static_cast<std::uint8_t> (0x80 | (value & 0x7f));
    while (n > 0)
        out.push_back (bytes[--n]);
}

// Writes the low `bytes` bytes of the value, highest first, and drops anything above them: 500000
// in three bytes is 07 a1 20.
void appendBigEndian (std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back (static_cast<std::uint8_t> ((value >> (8 * i)) & 0xff));
}

struct MidiEvent
{
    std::uint32_t tick;
    // Note-offs go before note-ons at the same tick, so that a key struck again at the moment its
    // earlier note ends is not cut off by that note's release.
    int order; // at one tick: 0 set-up, 1 note off, 2 note on
    std::vector<std::uint8_t> bytes;
};

class Arrangement
{
public:
    // The channel is ORed into the status byte, so it must lie in 0 to 15, and the data values
    // must stay below 128 to keep their top bit clear. The second message is controller 7, the
    // channel volume.
    void setUp (int channel, int program, int volume)
    {
        events.push_back ({ 0, 0, { static_cast<std::uint8_t> (0xc0 | channel), static_cast<std::uint8_t> (program) } });
        events.push_back ({ 0, 0, { static_cast<std::uint8_t> (0xb0 | channel), 7, static_cast<std::uint8_t> (volume) } });
    }
    // Queues both ends of the note at absolute ticks. Calls may come in any order, since file()
    // sorts before it writes.
    void note (int channel, std::uint32_t tick, std::uint32_t length, int key, int velocity)
    {
        events.push_back ({ tick, 2, { static_cast<std::uint8_t> (0x90 | channel), static_cast<std::uint8_t> (key), static_cast<std::uint8_t> (velocity) } });
        events.push_back ({ tick + length, 1, { static_cast<std::uint8_t> (0x80 | channel), static_cast<std::uint8_t> (key), 0 } });
    }

    std::vector<std::uint8_t> file (std::uint32_t ticksPerQuarter, std::uint32_t microsecondsPerQuarter)
    {
        // Delta times are unsigned differences, so an event out of order would wrap to a huge
        // delay. The stable sort also keeps events of equal tick and order as they were added,
        // which leaves each channel's program change ahead of its volume.
        std::stable_sort (events.begin(), events.end(), [] (const MidiEvent& a, const MidiEvent& b) {
            return std::tie (a.tick, a.order) < std::tie (b.tick, b.order);
        });
        std::vector<std::uint8_t> track;
        // Tempo.
        track.insert (track.end(), { 0x00, 0xff, 0x51, 0x03 });
        appendBigEndian (track, microsecondsPerQuarter, 3);
        std::uint32_t now = 0;
        for (const auto& e : events)
        {
            // The file stores the distance from the previous event, not the absolute tick: events
            // at ticks 0, 200 and 240 are written with deltas 0, 200 and 40.
            appendVariableLength (track, e.tick - now);
            now = e.tick;
            track.insert (track.end(), e.bytes.begin(), e.bytes.end());
        }
        track.insert (track.end(), { 0x00, 0xff, 0x2f, 0x00 }); // end of track

        std::vector<std::uint8_t> out { 'M', 'T', 'h', 'd' };
        // The header's length field: three 16-bit values follow, 6 bytes.
        appendBigEndian (out, 6, 4);
        appendBigEndian (out, 0, 2); // format 0
        appendBigEndian (out, 1, 2); // one track
        appendBigEndian (out, ticksPerQuarter, 2);
        out.insert (out.end(), { 'M', 'T', 'r', 'k' });
        // The chunk length comes before the data, which is why the track is built in a buffer of
        // its own first.
        appendBigEndian (out, static_cast<std::uint32_t> (track.size()), 4);
        out.insert (out.end(), track.begin(), track.end());
        return out;
    }

private:
    std::vector<MidiEvent> events;
};

//==============================================================================
// FFTs (FFTW, single precision: its rounding is some 1e-6 of full scale, far below what the
// tests resolve).
std::size_t smoothSize (std::size_t n)
{
    // Searches upward for the first length whose only prime factors are 2, 3, 5 and 7, sizes that
    // FFTW transforms quickly: 97 gives 98 = 2 * 7 * 7. The search ends at the next power of two
    // at the latest. The lower bound of 2 gives even an empty signal a valid transform size.
    for (std::size_t m = std::max<std::size_t> (n, 2);; ++m)
    {
        std::size_t r = m;
        for (const std::size_t p : { 2u, 3u, 5u, 7u })
            while (r % p == 0)
                r /= p;
        if (r == 1)
            return m;
    }
}

struct FftwFree
{
    // Memory from fftwf_malloc has its own alignment and must go back through fftwf_free, not
    // delete[].
    void operator() (void* p) const noexcept { fftwf_free (p); }
};
using RealArray = std::unique_ptr<float[], FftwFree>;
using ComplexArray = std::unique_ptr<fftwf_complex[], FftwFree>;

// The memory is uninitialised, here and in complexArray(), so users must fill it before reading.
RealArray realArray (std::size_t n) { return RealArray (static_cast<float*> (fftwf_malloc (n * sizeof (float)))); }
ComplexArray complexArray (std::size_t n)
{
    return ComplexArray (static_cast<fftwf_complex*> (fftwf_malloc (n * sizeof (fftwf_complex))));
}

/** The spectrum of `x` zero-padded to n samples (n / 2 + 1 bins). */
ComplexArray spectrum (const std::vector<float>& x, std::size_t n)
{
    auto in = realArray (n);
    std::fill_n (in.get(), n, 0.0f);
    std::copy_n (x.data(), std::min (n, x.size()), in.get());
    auto out = complexArray (n / 2 + 1);
    // FFTW_ESTIMATE plans without touching the arrays, so the input may be filled beforehand; a
    // measuring plan would overwrite it. The transform is unnormalised, and reconstruct() makes up
    // for that.
    auto* plan = fftwf_plan_dft_r2c_1d (static_cast<int> (n), in.get(), out.get(), FFTW_ESTIMATE);
    fftwf_execute (plan);
    fftwf_destroy_plan (plan);
    return out;
}

/** The band-limited signal of the n-point spectrum X at `factor` times the rate (factor n
    samples), scaled back to the signal's own level. */
RealArray reconstruct (const fftwf_complex* X, std::size_t n, std::size_t factor)
{
    // The n-point spectrum is copied into the low bins of a longer, otherwise zero one, so the
    // inverse transform yields more points of the same waveform without new frequencies. Working
    // on the copy Y also matters because a complex-to-real transform may destroy its input, while
    // X belongs to the caller.
    const std::size_t m = n * factor;
    auto Y = complexArray (m / 2 + 1);
    std::fill_n (&Y[0][0], 2 * (m / 2 + 1), 0.0f);
    const std::size_t bins = n / 2 + 1;
    for (std::size_t k = 0; k < bins; ++k)
    {
        // The Nyquist bin of an even n stands for two bins of the longer spectrum, +-n/2.
        const float share = (factor > 1 && n % 2 == 0 && k == n / 2) ? 0.5f : 1.0f;
        // The inverse transform adds a mirrored partner for each bin strictly between 0 and m / 2.
        // Once the spectrum is longer, the old Nyquist bin becomes such a bin and would count
        // twice at full weight. With factor 1 it is still the Nyquist bin and keeps its whole
        // value.
        Y[k][0] = X[k][0] * share;
        Y[k][1] = X[k][1] * share;
    }
    auto y = realArray (m);
    auto* plan = fftwf_plan_dft_c2r_1d (static_cast<int> (m), Y.get(), y.get(), FFTW_ESTIMATE);
    fftwf_execute (plan);
    fftwf_destroy_plan (plan);
    // The divisor is n, not m, because the bin values are sums over n samples. Four samples of 1.0
    // give a zero bin of 4, the inverse gives 4 at every point whatever the factor, and 4 / 4
    // restores 1.0.
    const float scale = 1.0f / static_cast<float> (n);
    for (std::size_t i = 0; i < m; ++i)
        y[i] *= scale;
    return y;
}

std::vector<float> upsample (const std::vector<float>& x, std::size_t factor)
{
    // The signal is padded with zeros to a fast length, and the padding is cut off again after
    // interpolation, so the result has exactly x.size() * factor samples.
    const std::size_t n = smoothSize (x.size());
    const auto X = spectrum (x, n);
    const auto y = reconstruct (X.get(), n, factor);
    return std::vector<float> (y.get(), y.get() + x.size() * factor);
}

/** Where a render of the arrangement at `sampleRate` is kept for the other test processes (CTest
    runs each test in a process of its own): beside the test program, named by a hash of the MIDI
    file, the rate and the synthesiser's and sound bank's sizes and times, so that any change of
    them renders afresh. */
juce::File cachedRender (double sampleRate, const std::vector<std::uint8_t>& midi, const std::string& program,
                         const std::string& bank)
{
    // The rate is cut to an integer, as it is on the fluidsynth command line.
    juce::String key = juce::String::toHexString (midi.data(), static_cast<int> (midi.size()), 0) + ":"
                       + juce::String (static_cast<int> (sampleRate));
    for (const auto& path : { program, bank })
    {
        const juce::File file (path);
        // Size and modification time stand in for the contents, which saves reading the whole
        // program and bank at each lookup.
        key << ":" << file.getSize() << ":" << file.getLastModificationTime().toMilliseconds();
    }
    const auto folder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory()
                            .getChildFile ("endtoend-material");
    return folder.getChildFile ("arrangement-" + juce::String::toHexString (key.hashCode64()) + ".wav");
}

Stereo renderWithFluidsynth (double sampleRate)
{
    const auto program = fluidsynthProgram();
    const auto bank = generalMidiBank();
    if (program.empty() || bank.empty())
        return {};
    const auto bytes = arrangementMidiFile();
    const auto cached = cachedRender (sampleRate, bytes, program, bank);
    // A cached file that cannot be read or holds no samples is passed over, and the arrangement is
    // rendered again.
    if (cached.existsAsFile())
        if (auto read = readWav (cached.getFullPathName().toStdString()); read && read->size() > 0)
            return std::move (*read);

    // createTempFile only picks an unused name; the directory is made in the next step.
    const auto folder = juce::File::createTempFile ("t2-e2e-render");
    folder.createDirectory();
    const auto midi = folder.getChildFile ("arrangement.mid");
    const auto wav = folder.getChildFile ("arrangement.wav");
    midi.replaceWithData (bytes.data(), bytes.size());

    juce::ChildProcess process;
    // Runs without MIDI input or shell, with reverb and chorus at zero and a fixed gain, and
    // writes float samples to the file. Passing the arguments as an array keeps a path with spaces
    // in one piece.
    const juce::StringArray command { program, "-ni", "-q", "-R", "0", "-C", "0", "-g", "0.5", "-r",
                                      juce::String (static_cast<int> (sampleRate)), "-O", "float", "-T", "wav", "-F",
                                      wav.getFullPathName(), bank, midi.getFullPathName() };
    Stereo out;
    if (process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
    {
        (void) process.readAllProcessOutput();
        // The output is read to its end first, because a child that fills an unread pipe would
        // block and not exit. The exit code is meaningful only once the process has finished.
        process.waitForProcessToFinish (120000);
        if (process.getExitCode() == 0)
            if (auto read = readWav (wav.getFullPathName().toStdString()))
                out = std::move (*read);
    }
    // Kept for the next process: a whole file moved into place, so that a process running at the
    // same time reads either none or all of it.
    if (out.size() > 0 && cached.getParentDirectory().createDirectory())
    {
        // The random suffix keeps processes that render at the same time from writing to one
        // partial file. Placing it beside the target keeps the move within one folder. If the move
        // fails, the partial file is removed and the render is still returned.
        const auto partial = cached.getSiblingFile (cached.getFileName() + "." + juce::String::toHexString (juce::Random().nextInt64()));
        if (wav.copyFileTo (partial) && ! partial.moveFileTo (cached))
            partial.deleteFile();
    }
    // This has to follow both the reading and the copying of the WAV file, which lies in this
    // folder.
    folder.deleteRecursively();
    return out;
}
} // namespace

//==============================================================================
std::vector<std::uint8_t> arrangementMidiFile()
{
    // 480 divides evenly by 2, 4 and 8, so the eighths and the shorter drum notes below fall on
    // whole ticks.
    constexpr std::uint32_t q = 480;     // ticks per quarter note
    constexpr std::uint32_t bar = 4 * q; // 2 s at 120 bpm
    // MIDI channels count from 0 here, so 9 is General MIDI's percussion channel 10, where the key
    // selects a drum instead of a pitch.
    constexpr int bass = 0, piano = 1, strings = 2, drums = 9;
    Arrangement a;
    a.setUp (bass, 33, 110);    // electric bass (finger)
    a.setUp (piano, 0, 96);     // acoustic grand piano
    a.setUp (strings, 48, 84);  // string ensemble
    a.setUp (drums, 0, 120);

    // C, A minor, F, G: the bass's roots and the chords' triads.
    const int roots[4] = { 36, 33, 29, 31 };
    // Row b belongs to roots[b]; both are indexed by the bar.
    const int triads[4][3] = { { 60, 64, 67 }, { 57, 60, 64 }, { 53, 57, 60 }, { 55, 59, 62 } };
    for (std::uint32_t b = 0; b < 4; ++b)
    {
        // Bars start at ticks 0, 1920, 3840 and 5760. Pitched notes are held a little shorter than
        // their slot, for example a bass eighth for 200 of 240 ticks, so repeated keys are
        // released before they sound again.
        const std::uint32_t start = b * bar;
        // Bass: eighths on the root, the octave on the last one.
        for (std::uint32_t e = 0; e < 8; ++e)
            a.note (bass, start + e * q / 2, q / 2 - 40, roots[b] + (e == 7 ? 12 : 0), e % 2 == 0 ? 108 : 92);
        // Piano: the chord on every beat, accented on the first.
        for (std::uint32_t beat = 0; beat < 4; ++beat)
            for (const int key : triads[b])
                a.note (piano, start + beat * q, q - 80, key, beat == 0 ? 104 : 84);
        // Strings: the chord an octave up, held for the bar.
        for (const int key : triads[b])
            a.note (strings, start, bar - 60, key + 12, 76);
        // Drums: kick on 1 and 3 (and the "and" of 3), snare on 2 and 4, closed hi-hat eighths,
        // a crash on the first bar and an open hi-hat closing the last.
        for (const std::uint32_t t : { 0u, 2 * q, 2 * q + q / 2 })
            a.note (drums, start + t, q / 4, 36, 118);
        for (const std::uint32_t t : { q, 3 * q })
            a.note (drums, start + t, q / 4, 38, 112);
        for (std::uint32_t e = 0; e < 8; ++e)
            if (! (b == 3 && e == 7))
                a.note (drums, start + e * q / 2, q / 8, 42, e % 2 == 0 ? 88 : 64);
        if (b == 0)
            a.note (drums, start, q, 49, 110);
        // This hit ends at tick 5760 + 1680 + 240 = 7680, the last event of the file and exactly 8
        // s in.
        if (b == 3)
            a.note (drums, start + 7 * q / 2, q / 2, 46, 96);
    }
    // 500000 microseconds per quarter note is 120 bpm.
    return a.file (q, 500000);
}

std::string fluidsynthProgram()
{
    // The first path that exists wins, and an empty string means none was found.
    for (const char* p : { "/usr/bin/fluidsynth", "/usr/local/bin/fluidsynth" })
        if (juce::File (p).existsAsFile())
            return p;
    return {};
}

std::string generalMidiBank()
{
    for (const char* p : { "/usr/share/sounds/sf2/TimGM6mb.sf2" })
        if (juce::File (p).existsAsFile())
            return p;
    return {};
}

const Stereo& music (double sampleRate, double padSeconds)
{
    // Entries are never erased, and a std::map keeps its elements in place when others are added,
    // so the returned references stay valid for the rest of the process. The map has no lock, so
    // calls must not overlap.
    static std::map<std::pair<int, int>, Stereo> cache;
    // The padding is keyed in whole milliseconds: 48000 Hz with 0.25 s gives (48000, 250).
    const auto key = std::make_pair (static_cast<int> (sampleRate), static_cast<int> (std::lround (padSeconds * 1000.0)));
    // A failed render is found here too, as an empty entry, so it is not tried again in this
    // process.
    if (auto found = cache.find (key); found != cache.end())
        return found->second;

    Stereo rendered;
    if (sampleRate > 96000.0)
    {
        // fluidsynth renders at 96 kHz at most: interpolate the 96 kHz render.
        const auto factor = static_cast<std::size_t> (std::lround (sampleRate / 96000.0));
        const Stereo base = renderWithFluidsynth (96000.0);
        // Only whole multiples of 96 kHz can be interpolated. 192000 gives factor 2 and passes;
        // 176400 also rounds to 2 but misses 192000, so the result stays empty.
        if (base.size() > 0 && std::abs (96000.0 * static_cast<double> (factor) - sampleRate) < 0.5)
        {
            rendered.left = upsample (base.left, factor);
            rendered.right = upsample (base.right, factor);
            rendered.sampleRate = sampleRate;
        }
    }
    else
        rendered = renderWithFluidsynth (sampleRate);

    Stereo& out = cache[key];
    if (rendered.size() == 0)
        return out;
    const double peak = samplePeak (rendered);
    // One gain for both channels preserves the stereo balance. The target is 10^(-3/20), about
    // 0.708, so a peak of 0.354 is scaled by about 2. A silent render has peak 0 and keeps a gain
    // of 1 instead of dividing by zero.
    const auto scale = static_cast<float> (peak > 0.0 ? std::pow (10.0, -3.0 / 20.0) / peak : 1.0);
    // 0.25 s at 48 kHz is 12000 zeros at each end.
    const auto pad = static_cast<std::size_t> (std::lround (padSeconds * sampleRate));
    out.sampleRate = sampleRate;
    for (int c = 0; c < 2; ++c)
    {
        auto& y = out.channel (c);
        y.assign (pad, 0.0f);
        for (const float v : rendered.channel (c))
            y.push_back (v * scale);
        y.insert (y.end(), pad, 0.0f);
    }
    return out;
}

Stereo bandLimited (const Stereo& x, double cutoffHz)
{
    Stereo out;
    out.sampleRate = x.sampleRate;
    const std::size_t n = smoothSize (x.size());
    for (int c = 0; c < 2; ++c)
    {
        auto X = spectrum (x.channel (c), n);
        // Bin k lies at k * rate / n Hz. With n = 48000 at 48 kHz the bins are 1 Hz apart, so a
        // cutoff of 20000 keeps bin 20000 and clears those from 20001 up.
        for (std::size_t k = 0; k <= n / 2; ++k)
            if (static_cast<double> (k) * x.sampleRate / static_cast<double> (n) > cutoffHz)
                X[k][0] = X[k][1] = 0.0f;
        const auto y = reconstruct (X.get(), n, 1);
        out.channel (c).assign (y.get(), y.get() + x.size());
    }
    return out;
}

Stereo impulse (double sampleRate, std::size_t length, std::size_t at, float amplitude)
{
    Stereo out;
    out.sampleRate = sampleRate;
    out.left.assign (length, 0.0f);
    out.right.assign (length, 0.0f);
    // `at` must be less than `length`, since the index is not checked.
    out.left[at] = out.right[at] = amplitude;
    return out;
}

Stereo pinkNoise (double sampleRate, double seconds, float targetRms, std::uint32_t seed)
{
    Stereo out;
    out.sampleRate = sampleRate;
    const auto n = static_cast<std::size_t> (std::lround (seconds * sampleRate));
    // One generator runs on through both channels, so the right channel gets different numbers
    // from the left, and an equal seed repeats the whole signal.
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> white (-1.0f, 1.0f);
    for (int c = 0; c < 2; ++c)
    {
        // Voss-McCartney: row r is redrawn every 2^r samples; the sum of the rows falls at 3 dB
        // per octave.
        std::array<float, 16> rows {};
        // All rows start with random values, so the noise has its slow components from the first
        // sample instead of building them up.
        for (auto& r : rows)
            r = white (rng);
        float sum = 0.0f;
        for (const float r : rows)
            sum += r;
        auto& y = out.channel (c);
        y.resize (n);
        for (std::size_t i = 0; i < n; ++i)
        {
            const auto counter = static_cast<std::uint32_t> (i + 1);
            // The number of trailing zero bits picks the one row to redraw: counters 1, 2, 3, 4
            // give rows 0, 1, 0, 2, and 8 gives row 3. Counting from 1 avoids zero, which has no
            // lowest set bit, and the cap keeps the index within the 16 rows.
            const int row = std::min (15, std::countr_zero (counter));
            // Taking the old value out and adding the new one keeps the sum current without adding
            // up all rows for each sample.
            sum -= rows[static_cast<std::size_t> (row)];
            rows[static_cast<std::size_t> (row)] = white (rng);
            sum += rows[static_cast<std::size_t> (row)];
            // Even the fastest row holds its value for two samples, so a fresh white value is
            // added each time to fill in the highest frequencies.
            y[i] = sum + white (rng);
        }
    }
    // The level is measured over both channels together and one gain is applied, so each channel
    // alone may differ slightly from the target.
    const auto scale = static_cast<float> (targetRms / rms (out));
    for (int c = 0; c < 2; ++c)
        for (auto& v : out.channel (c))
            v *= scale;
    return out;
}

void writeWav (const Stereo& x, const std::filesystem::path& file)
{
    const juce::File f (file.string());
    // JUCE's file output stream appends to an existing file, so the old one has to go first.
    f.deleteFile();
    auto stream = f.createOutputStream();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), x.sampleRate, 2, 32, {}, 0));
    if (writer == nullptr)
        return;
    // The writer owns the stream only once it has been created. Releasing earlier would leak the
    // stream on failure, and not releasing at all would delete it twice.
    stream.release();
    const float* channels[] = { x.left.data(), x.right.data() };
    // The file is complete when the writer is destroyed on return, which brings the header up to
    // date and closes the stream.
    writer->writeFromFloatArrays (channels, 2, static_cast<int> (x.size()));
}

std::optional<Stereo> readWav (const std::filesystem::path& file)
{
    juce::WavAudioFormat wav;
    // With `true` the format deletes the stream itself when it cannot open it, so handing over the
    // raw pointer does not leak.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (juce::File (file.string()).createInputStream().release(), true));
    if (reader == nullptr)
        return std::nullopt;
    const auto length = static_cast<int> (reader->lengthInSamples);
    juce::AudioBuffer<float> buffer (2, length);
    buffer.clear();
    reader->read (&buffer, 0, length, 0, true, true);
    Stereo out;
    out.sampleRate = reader->sampleRate;
    // A mono file's single channel is used for both sides, so left and right have the same length.
    const int right = reader->numChannels > 1 ? 1 : 0;
    out.left.assign (buffer.getReadPointer (0), buffer.getReadPointer (0) + length);
    out.right.assign (buffer.getReadPointer (right), buffer.getReadPointer (right) + length);
    return out;
}

double idealTruePeak (const Stereo& x)
{
    constexpr std::size_t factor = 16;
    double peak = 0.0;
    const std::size_t n = smoothSize (x.size());
    for (int c = 0; c < 2; ++c)
    {
        const auto X = spectrum (x.channel (c), n);
        const auto y = reconstruct (X.get(), n, factor);
        // The scan covers the zero padding as well, so overshoot that rings on past the last
        // sample counts towards the peak.
        for (std::size_t i = 0; i < n * factor; ++i)
            peak = std::max (peak, static_cast<double> (std::abs (y[i])));
    }
    return peak;
}

namespace
{
struct Ebur128Free
{
    // ebur128_destroy wants the address of the pointer so that it can null it; here that is only
    // the deleter's own copy.
    void operator() (ebur128_state* s) const noexcept { ebur128_destroy (&s); }
};

std::unique_ptr<ebur128_state, Ebur128Free> measure (const Stereo& x, int mode, std::size_t from, std::size_t to)
{
    std::unique_ptr<ebur128_state, Ebur128Free> state (ebur128_init (2, static_cast<unsigned long> (std::lround (x.sampleRate)), mode));
    // Lets callers pass SIZE_MAX for "to the end". When `from` is not below `to`, no frames are
    // added.
    to = std::min (to, x.size());
    std::vector<float> interleaved;
    // Feeding in pieces bounds the interleaved copy, and the library carries its filters across
    // calls, so the boundaries do not affect the result. 150000 frames go in as 65536, 65536 and
    // 18928.
    constexpr std::size_t chunk = 65536;
    for (std::size_t start = from; start < to; start += chunk)
    {
        const std::size_t n = std::min (chunk, to - start);
        interleaved.resize (2 * n);
        for (std::size_t i = 0; i < n; ++i)
        {
            interleaved[2 * i] = x.left[start + i];
            interleaved[2 * i + 1] = x.right[start + i];
        }
        ebur128_add_frames_float (state.get(), interleaved.data(), n);
    }
    return state;
}
} // namespace

double ebur128TruePeak (const Stereo& x)
{
    const auto state = measure (x, EBUR128_MODE_TRUE_PEAK, 0, x.size());
    double peak = 0.0;
    for (unsigned c = 0; c < 2; ++c)
    {
        double p = 0.0;
        ebur128_true_peak (state.get(), c, &p);
        peak = std::max (peak, p);
    }
    return peak;
}

double ebur128Loudness (const Stereo& x, std::size_t from, std::size_t to)
{
    // The integrated mode must be chosen at creation for the global loudness to be available.
    // Silence leaves no block above the gate, and the result is then minus infinity.
    const auto state = measure (x, EBUR128_MODE_I, from, to);
    double lufs = 0.0;
    ebur128_loudness_global (state.get(), &lufs);
    return lufs;
}

// Returns 0 for an empty signal. A NaN compares false in std::max and is passed over, so finding
// one is left to allFinite().
double samplePeak (const Stereo& x)
{
    double peak = 0.0;
    for (int c = 0; c < 2; ++c)
        for (const float v : x.channel (c))
            peak = std::max (peak, static_cast<double> (std::abs (v)));
    return peak;
}

double rms (const Stereo& x)
{
    double sum = 0.0;
    for (int c = 0; c < 2; ++c)
        for (const float v : x.channel (c))
            sum += static_cast<double> (v) * v;
    // The mean runs over the samples of both channels: left all 1 and right all 0 gives sqrt (1 /
    // 2), about 0.707. The check avoids 0 / 0 for an empty signal.
    return x.size() > 0 ? std::sqrt (sum / (2.0 * static_cast<double> (x.size()))) : 0.0;
}

bool allFinite (const Stereo& x)
{
    for (int c = 0; c < 2; ++c)
        for (const float v : x.channel (c))
            if (! std::isfinite (v))
                return false;
    return true;
}

int HostRun::latency() const
{
    // The spacing must match the host's printed line exactly, including both spaces after the
    // colon. The first match counts.
    const std::regex pattern (R"(latency:  ([0-9]+) samples)");
    std::smatch match;
    return std::regex_search (output, match, pattern) ? std::stoi (match[1].str()) : -1;
}

HostRun runOfflineHost (const juce::StringArray& arguments)
{
    // The exit code stays at its initial -1 if the process does not start or no host path was
    // compiled in, so a check for 0 fails in both cases.
    HostRun run;
#if defined(T2_OFFLINE_HOST)
    juce::StringArray command { T2_OFFLINE_HOST };
    command.addArray (arguments);
    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return run;
    // As with fluidsynth, the pipe is drained before the wait, so that a talkative host cannot
    // block on it.
    run.output = process.readAllProcessOutput().toStdString();
    process.waitForProcessToFinish (300000);
    run.exitCode = static_cast<int> (process.getExitCode());
#else
    juce::ignoreUnused (arguments);
#endif
    return run;
}
} // namespace t2e2e
