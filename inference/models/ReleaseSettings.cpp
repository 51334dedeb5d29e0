// The release constants of the model cache, given by the build (CMake settings
// T2_BEAT_MODEL_SHA256 and T2_MODEL_DOWNLOAD_HOST). Without them the beat model's digest is
// empty and no download server is configured.
#include "inference/models/ModelCacheSettings.h"

#ifndef T2_BEAT_MODEL_SHA256
 #define T2_BEAT_MODEL_SHA256 ""
#endif
#ifndef T2_MODEL_DOWNLOAD_HOST
 #define T2_MODEL_DOWNLOAD_HOST ""
#endif

namespace se::inference::models::detail
{
std::string releaseBeatModelSha256() { return T2_BEAT_MODEL_SHA256; }
std::string releaseModelDownloadHost() { return T2_MODEL_DOWNLOAD_HOST; }
} // namespace se::inference::models::detail
