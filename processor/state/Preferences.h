#pragma once

#include "runtime/prefs/PluginPrefs.h"

#include <cstdint>

namespace Tessel2
{
/** The product's preferences: the members of "Preferences.json" and of a saved session's
    "Preferences". The processor keeps one attached to the global preferences, shared by every
    instance, and one in each session state, seeded from the global one. The meter settings are
    the page's; the default window size is the editor's. Guarded by whoever owns the object. */
class Preferences : public plugins::PluginPrefs
{
public:
    Preferences();

    /** "meter_targeting", "less_metering", "meter_measurement", then "default_size", in both
        modes; a read then notifies the listeners, even when nothing changed. */
    void serialize (serializing::Reflector& reflector) override;

    std::int32_t meterTargeting = 5;
    std::int32_t lessMetering = 3;
    std::int32_t meterMeasurement = 1;
};
} // namespace Tessel2
