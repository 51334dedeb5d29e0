#include "processor/state/State.h"

#include "runtime/json/JsonWriter.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace Tessel2
{
namespace
{
/** A finite number rounded half away from zero and clamped; empty for anything else. */
std::optional<std::int64_t> roundedSetting (const Miro::Json::Value* value, std::int64_t low, std::int64_t high) noexcept
{
    if (value == nullptr || ! value->isNumber())
        return std::nullopt;
    const double x = value->isInteger() ? static_cast<double> (value->asInt64()) : value->asDouble();
    if (! std::isfinite (x))
        return std::nullopt;
    const double r = std::round (x);
    return static_cast<std::int64_t> (std::clamp (r, static_cast<double> (low), static_cast<double> (high)));
}

/** Runs the after-load hook on every way out of a read. */
struct AfterLoad
{
    const std::function<void()>* hook;
    ~AfterLoad()
    {
        if (hook != nullptr && *hook)
            (*hook)();
    }
};
} // namespace

std::int32_t readDynamicStateInt (const Miro::Json::Value& dynamicState, std::string_view key,
                                  std::int32_t maximum, std::int32_t defaultValue) noexcept
{
    if (! dynamicState.isObject())
        return defaultValue;
    const auto value = roundedSetting (dynamicState.find (key), 0, maximum);
    return value ? static_cast<std::int32_t> (*value) : defaultValue;
}

void State::serialize (serializing::Reflector& reflector)
{
    const std::scoped_lock stateLock (mutex);
    const bool reading = reflector.isReading();
    if (reading && beforeLoadHook)
        beforeLoadHook();
    // Declared after the hook ran, so that it is undone on every way out from here.
    const AfterLoad afterLoad { reading ? &afterLoadHook : nullptr };

    const std::scoped_lock guiLock (gui.mutex);
    plugins::StateBase::serialize (reflector);

    if (referenceKeysHook)
        referenceKeysHook (reflector);

    if (reading)
    {
        migrateDynamicState();
        if (truePeakFlags != nullptr)
        {
            truePeakFlags->legacy = readDynamicStateInt (gui.dynamicState, "legacy_true_peak", 1, 0) != 0;
            truePeakFlags->normal = readDynamicStateInt (gui.dynamicState, "normal_true_peak", 1, 0) != 0;
        }
    }

    if (modeSnapshotsHook)
        modeSnapshotsHook (reflector);
}

void State::migrateDynamicState()
{
    const std::scoped_lock lock (gui.mutex);
    auto& d = gui.dynamicState.ensureObject();

    if (d.find ("oversampling_three_way_migrated") == d.end())
    {
        for (const char* key : { "legacy_oversampling_factor", "normal_saturation_oversampling_factor" })
            if (auto* value = Miro::Json::findMember (d, key))
            {
                static constexpr std::int64_t mapped[] { 0, 1, 1, 2 };
                const auto old = roundedSetting (value, 0, 3);
                *value = old ? mapped[*old] : std::int64_t { 0 };
            }
        d["oversampling_three_way_migrated"] = true;
    }

    if (d.find ("normal_processing_modes_migrated") == d.end())
    {
        if (auto* value = Miro::Json::findMember (d, "normal_saturation_oversampling_factor"))
        {
            const auto old = roundedSetting (value, 0, 2);
            *value = std::int64_t { old && *old == 2 ? 2 : 1 };
        }
        d["normal_processing_modes_migrated"] = true;
    }

    d.try_emplace ("legacy_oversampling_factor", std::int64_t { 0 });
    d.try_emplace ("normal_saturation_oversampling_factor", std::int64_t { 1 });
    d.try_emplace ("legacy_true_peak", std::int64_t { 0 });
    d.try_emplace ("normal_true_peak", std::int64_t { 0 });

    const auto meteringMode = roundedSetting (Miro::Json::findMember (d, "metering_mode"), 4, 11);
    d["metering_mode"] = meteringMode ? *meteringMode : std::int64_t { 4 };

    gui.dynamicStateText = Miro::Json::toString (gui.dynamicState);
}
} // namespace Tessel2
