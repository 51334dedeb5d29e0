#pragma once

#include "inference/models/Cache.h"
#include "inference/models/ModelTable.h"
#include "reference/ReferenceAudio.h"

#include <functional>
#include <string>

namespace Tessel2
{
/** Makes sure a model lies in the cache and returns its path (se::inference::models::ensure). */
using ModelEnsure = std::function<std::string (se::inference::models::Model, const se::inference::models::KeepGoing&)>;

/** The reference object's beat analysis job, run on its analysis worker: ensures the beat model
    (through `ensure`; empty: se::inference::models::ensure), analyses the job's mono mix at the
    source's rate, and publishes the raw beat grid and the bar lines through publishAnalysis,
    which also puts a loop of 2 bars (or 8 beats) on the grid unless the user restored or chose
    one. Cancellation (a newer load) ends the job silently; too few beats report "No reliable
    beat grid; select a loop freely.", any other failure "Beat detection: " and its text, all
    through reportError. */
[[nodiscard]] ReferenceAudio::AnalysisFunction makeBeatAnalysisJob (ModelEnsure ensure = {});
} // namespace Tessel2
