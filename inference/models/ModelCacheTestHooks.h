#pragma once

#include "inference/models/Cache.h"

#include <chrono>
#include <string>

/* Settings of the process-wide model cache that tests and benchmarks replace. Each takes effect
   only when called before the first use of what it configures (the default cache, the model
   table, the mapping), so a program calls them first, in a process of its own. The download
   host and the mapping budget are read on every use. Any thread. */
namespace se::inference::models::testhooks
{
/** The options the default cache is built from. */
void setDefaultCacheOptions (Options options);

/** The digest of the beat model, entry 0 of the model table. */
void setBeatModelSha256 (std::string digest);

/** The host (and port) of the model download server in the default address. */
void setModelDownloadHost (std::string host);

/** How long mapModel may wait for the download lock and download before it gives up. */
void setMapModelBudget (std::chrono::milliseconds budget);
} // namespace se::inference::models::testhooks
