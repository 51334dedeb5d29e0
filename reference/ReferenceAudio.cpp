#include "reference/ReferenceAudio.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
ReferenceAudio::ReferenceAudio (std::shared_ptr<core::SpecWrapper> specToUse)
    : spec (std::move (specToUse)),
      warmup ({ 0 })
{
}

ReferenceAudio::~ReferenceAudio()
{
    // Jobs capture this object: they are dropped or finished before the members go.
    loaderPool.cancelPendingAndWait();
    analysisPool.cancelPendingAndWait();
}

void ReferenceAudio::prepare (double sampleRate, int channels, int block)
{
    const double ramp = std::ceil (0.015 * sampleRate);
    gainRampLength = std::isfinite (ramp) ? static_cast<std::int32_t> (std::clamp (ramp, 1.0, 1.0e7)) : 1;
    hostRate = sampleRate;
    const std::scoped_lock lock (mutex);
    numChannels = std::clamp (channels, 1, 2);
    blockSize = std::max (1, block);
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
            p = path;
            start = loopStart;
            end = loopEnd;
        }
        reflector.reflect ("reference_audio_path", p);
        reflector.reflect ("reference_loop_start", start);
        reflector.reflect ("reference_loop_end", end);
        return;
    }

    std::string p;
    double start = 0.0, end = 0.0;
    reflector.reflect ("reference_audio_path", p);
    reflector.reflect ("reference_loop_start", start);
    reflector.reflect ("reference_loop_end", end);

    comparing = false;
    const std::scoped_lock lock (mutex);
    ++loadGeneration;
    path.clear();
    loopStart = loopEnd = 0.0;
    if (! p.empty() && (p.front() == '/' || p.front() == '~'))
    {
        ++loadGeneration;
        path = p;
        loopStart = std::isfinite (start) ? start : 0.0;
        loopEnd = std::isfinite (end) ? end : 0.0;
    }
}

std::string ReferenceAudio::getPath() const
{
    const std::scoped_lock lock (mutex);
    return path;
}
} // namespace Tessel2
