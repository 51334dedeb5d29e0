/*
 * Sets a default window size of 500 by 500 and reads or writes the meter settings and that size
 * before the base class's part.
 */
#include "processor/state/Preferences.h"

namespace Tessel2
{
Preferences::Preferences() { defaultSize = { 500, 500 }; }

void Preferences::serialize (serializing::Reflector& reflector)
{
    reflector.reflect ("meter_targeting", meterTargeting);
    reflector.reflect ("less_metering", lessMetering);
    reflector.reflect ("meter_measurement", meterMeasurement);
    plugins::reflectWindowSize (reflector, defaultSize, "default_size");
    PluginPrefs::serialize (reflector);
}
} // namespace Tessel2
