/*
 * Turns a mono signal into a matrix of log-compressed band energies and runs a beat model over
 * such a matrix piece by piece. neuralFeatures produces the matrix; inferTrack checks it, takes
 * the pieces from scheduleChunks, copies each into a zero-padded buffer and writes the central
 * part of the model's answer back at its place in the track. Schedule and stitching share one
 * border width, because frames dropped at a chunk's edge must be either padding or covered by a
 * neighbouring chunk.
 */
#include "reference/analysis/NeuralFeatures.h"

#include "reference/analysis/FrameSpectrum.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace se::bar
{
namespace
{
using se::inference::Error;
using se::inference::ErrorCode;

constexpr std::uint64_t bands = 128;
// The step is the chunk length less both borders (1500 - 2 x 6 = 1488), so the kept parts of
// neighbouring chunks meet without a gap. Changing one of these three values alone breaks that.
constexpr std::int64_t chunkFrames = 1500;
constexpr std::int64_t chunkStep = 1488;
constexpr std::int64_t border = 6;
} // namespace

Matrix neuralFeatures (const std::vector<float>& mono, const ProgressCallback& progress)
{
    detail::reportProgress (progress, "neural_features", 0.0);
    detail::validatePcmSamples (mono);
    const auto length = static_cast<std::int64_t> (mono.size());
    // One second, 22,050 samples, gives 50 + 1 = 51 rows. The last centre, 441 x (rows - 1), never
    // lies beyond the sample count.
    const auto rows = static_cast<std::uint64_t> (length / 441) + 1;
    Matrix features = detail::zeroMatrix (rows, bands);

    const auto filters = detail::melFilterbank (30.0, 11000.0, 1024, false);
    detail::FrameSpectrum spectrum (1024);
    const double* magnitudes = spectrum.magnitudes().data();
    for (std::uint64_t r = 0; r < rows; ++r)
    {
        if (r % 32 == 0)
            detail::reportProgress (progress, "neural_features", static_cast<double> (r) / static_cast<double> (rows));
        spectrum.compute (mono.data(), length, static_cast<std::int64_t> (441 * r));
        float* row = features.data.data() + r * bands;
        for (std::uint64_t b = 0; b < bands; ++b)
        {
            // The factor 0.03125 is 1 / 32, the square-root scaling for 1024 samples. Zero energy
            // stays exactly 0 after log1p, and an energy of 0.001 becomes log1p (1), about 0.693.
            double energy = 0.0;
            for (const auto& [bin, weight] : filters[b])
                energy += magnitudes[bin] * 0.03125 * static_cast<double> (weight);
            row[b] = static_cast<float> (std::log1p (1000.0 * energy));
        }
    }
    detail::reportProgress (progress, "neural_features", 1.0);
    return features;
}

std::vector<ChunkSpan> scheduleChunks (std::uint64_t frames)
{
    // The margin leaves room for the signed sums below, which can reach about one chunk length
    // past the last frame.
    if (frames > static_cast<std::uint64_t> (std::numeric_limits<std::int64_t>::max() - 1501))
        throw Error (ErrorCode::resourceLimit, "Feature sequence is too large");
    std::vector<ChunkSpan> chunks;
    if (frames == 0)
        return chunks;
    const auto n = static_cast<std::int64_t> (frames);
    std::vector<std::int64_t> starts;
    // Up to 1488 frames fit between the borders of a single chunk, which is then shorter than 1500
    // frames: 100 frames become 6 + 100 + 6 = 112.
    if (n <= chunkStep)
    {
        starts.push_back (-border);
    }
    else
    {
        std::int64_t j = 0;
        for (; chunkStep * j + chunkStep < n; ++j)
            starts.push_back (chunkStep * j - border);
        // The last chunk is placed to end 6 frames past the track instead of at the next regular
        // step, so it keeps the full length and overlaps its predecessor more. For 3000 frames the
        // starts are -6, 1482 and 1506.
        starts.push_back (n - (chunkFrames - border));
    }
    chunks.reserve (starts.size());
    for (const std::int64_t start : starts)
    {
        ChunkSpan chunk;
        chunk.start = start;
        chunk.clampedStart = std::max<std::int64_t> (start, 0);
        const std::int64_t end = start + chunkFrames;
        chunk.length = std::min (n, end) - chunk.clampedStart;
        chunk.leftPad = std::max<std::int64_t> (-start, 0);
        chunk.rightPad = std::min<std::int64_t> (std::max<std::int64_t> (end - n, 0), border);
        chunks.push_back (chunk);
    }
    return chunks;
}

Logits inferTrack (const IBeatLogitModel& model, const Matrix& features, const ProgressCallback& progress)
{
    // The row limit keeps rows x 128 below 2^64, so the product compared with the data size cannot
    // wrap.
    if (features.cols != bands || features.rows >= (std::uint64_t { 1 } << 57)
        || features.data.size() != features.rows * bands)
        throw Error (ErrorCode::invalidInput, "Neural features must be contiguous [frames,128]");
    for (const float value : features.data)
        if (! std::isfinite (value))
            throw Error (ErrorCode::invalidInput, "Neural features contain nonfinite values");

    const auto chunks = scheduleChunks (features.rows);
    Logits logits;
    logits.beat.assign (static_cast<std::size_t> (features.rows), -1000.0f);
    logits.downbeat.assign (static_cast<std::size_t> (features.rows), -1000.0f);
    // Track frames below this index already have their logits. One index is enough because chunks
    // come in ascending order; for 3000 frames it goes 0, 1488, 2976, 3000.
    std::int64_t filled = 0;

    std::vector<float> buffer;
    buffer.reserve (static_cast<std::size_t> (chunkFrames) * bands);
    const auto count = static_cast<double> (chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i)
    {
        const ChunkSpan& chunk = chunks[i];
        detail::reportProgress (progress, "inference", static_cast<double> (i) / count);
        const std::int64_t frames = chunk.leftPad + chunk.length + chunk.rightPad;
        // Refilling with zeros clears the previous chunk's frames, which would otherwise remain in
        // the padding.
        buffer.assign (static_cast<std::size_t> (frames) * bands, 0.0f);
        std::copy_n (features.data.begin() + static_cast<std::ptrdiff_t> (chunk.clampedStart * static_cast<std::int64_t> (bands)),
                     chunk.length * static_cast<std::int64_t> (bands),
                     buffer.begin() + static_cast<std::ptrdiff_t> (chunk.leftPad * static_cast<std::int64_t> (bands)));

        ProgressCallback chunkProgress;
        // Stays empty when the caller gave no callback. It refers to `progress` and the caller's
        // result is handed back to the model. Halfway through the second of four chunks it reports
        // (1 + 0.5) / 4 = 0.375.
        if (progress)
            chunkProgress = [&progress, i, count] (const char*, double fraction) {
                return progress ("inference", (static_cast<double> (i) + fraction) / count);
            };
        const Logits chunkLogits = model.infer (buffer.data(), static_cast<std::uint64_t> (frames), chunkProgress);
        if (chunkLogits.beat.size() != static_cast<std::size_t> (frames)
            || chunkLogits.downbeat.size() != static_cast<std::size_t> (frames))
            throw Error (ErrorCode::invalidModel, "Model returned an incorrect logit shape");

        if (frames >= 2 * border + 1)
        {
            for (std::int64_t j = border; j <= frames - border - 1; ++j)
            {
                const float beat = chunkLogits.beat[static_cast<std::size_t> (j)];
                const float downbeat = chunkLogits.downbeat[static_cast<std::size_t> (j)];
                if (! std::isfinite (beat) || ! std::isfinite (downbeat))
                    throw Error (ErrorCode::invalidModel, "Model returned nonfinite logits");
                const std::int64_t frame = chunk.start + j;
                if (frame >= filled)
                {
                    logits.beat[static_cast<std::size_t> (frame)] = beat;
                    logits.downbeat[static_cast<std::size_t> (frame)] = downbeat;
                }
            }
        }
        filled = std::max (filled, chunk.start + frames - border);
    }
    detail::reportProgress (progress, "inference", 1.0);
    return logits;
}
} // namespace se::bar
