/*
 * Reads and writes the session state and converts older documents as they load. Some changes are
 * made to the JSON before the base class reads it, such as keeping the current levels; others wait
 * until the parameters and the dynamic state are loaded, because they depend on those values. The
 * dynamic state then supplies the true-peak flags. Its conversions leave marker keys behind, so
 * values already converted are not mapped again.
 */
#include "processor/state/State.h"

#include "plugin/state/ParameterValue.h"
#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonWriter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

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
    // Clamping happens while the value is still a double, because casting something like 1e300 to
    // an integer is undefined. With limits 0 and 3, 2.5 gives 3 and -0.5 gives 0.
    return static_cast<std::int64_t> (std::clamp (r, static_cast<double> (low), static_cast<double> (high)));
}

/** The level parameters a preset never changes. */
constexpr std::array<const char*, 6> presetLockedLevels { "ts1_peakLevel", "ts1_inputGain", "ts1_outputGain",
                                                          "limit", "in_gain", "out_gain" };

/** The object a "ModeSnapshots" member holds as text, or empty when it is no string or its text
    is no JSON object. */
std::optional<Miro::Json::Value> parsedModeSnapshots (const Miro::Json::Value& document)
{
    const auto* text = document.find ("ModeSnapshots");
    if (text == nullptr || ! text->isString())
        return std::nullopt;
    try
    {
        auto parsed = Miro::Json::parse (text->asString());
        if (parsed.isObject())
            return parsed;
    }
    catch (const Miro::Json::ParseError&)
    {
    }
    return std::nullopt;
}

bool isThreeItemArray (const Miro::Json::Value* value) noexcept
{
    // Callers index items 0 to 2 on the strength of this test, which also covers a missing member.
    return value != nullptr && value->isArray() && value->asArray().size() == 3;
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
    // Out-of-range numbers are clamped and do not fall back to the default: with a maximum of 1, a
    // stored 7 reads as 1.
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

    // Locked after afterLoad is declared and so released before it: the after-load hook runs
    // without this lock but still under the state mutex.
    const std::scoped_lock guiLock (gui.mutex);
    if (reading)
    {
        // Only a read in mode 0 keeps the current levels; other reads take the document's.
        if (reflector.mode() == 0)
            keepPresetLevels (reflector.target());
        upgradeSilkSetting (reflector.target());
    }

    plugins::StateBase::serialize (reflector);

    // Has to follow the base read, since it asks the loaded legacy_mode parameter which engine is
    // selected.
    if (reading)
        upgradeOldBypass (reflector);

    if (referenceKeysHook)
        referenceKeysHook (reflector);

    if (reading)
    {
        // Runs before the flags are read, so they see the completed dynamic state.
        migrateDynamicState();
        if (truePeakFlags != nullptr)
        {
            truePeakFlags->legacy = readDynamicStateInt (gui.dynamicState, "legacy_true_peak", 1, 0) != 0;
            truePeakFlags->normal = readDynamicStateInt (gui.dynamicState, "normal_true_peak", 1, 0) != 0;
        }
    }

    // Comes last so that a read finds the parameter values loaded and the snapshot text as
    // rewritten above.
    if (modeSnapshotsHook)
        modeSnapshotsHook (reflector);
}

plugins::ParamHolderBase* State::holder (const char* parameterId) const
{
    return registry != nullptr ? registry->find (parameterId) : nullptr;
}

void State::keepPresetLevels (Miro::Json::Value& document)
{
    if (registry == nullptr)
        return;

    // Taken before the base read replaces the values. A level without a registered parameter stays
    // empty, and the document's entry for it stands.
    std::array<std::optional<double>, presetLockedLevels.size()> current;
    for (std::size_t i = 0; i < presetLockedLevels.size(); ++i)
        if (auto* h = holder (presetLockedLevels[i]); h != nullptr && h->parameter() != nullptr)
            current[i] = static_cast<double> (h->parameter()->getValue());

    auto& params = document.ensureObject()["Params"].ensureObject();
    // The whole entry is replaced, so the preset's RealWorld text goes with its value.
    for (std::size_t i = 0; i < presetLockedLevels.size(); ++i)
        if (current[i])
            params[presetLockedLevels[i]] = Miro::Json::Object { { "Value", *current[i] } };

    if (auto snapshots = parsedModeSnapshots (document))
    {
        // All three snapshots get the same current level, so switching between them cannot bring
        // back the preset's level. A level at 0.5 is stored as 0.5, 0.5, 0.5.
        for (std::size_t i = 0; i < presetLockedLevels.size(); ++i)
            if (current[i])
                snapshots->asObject()[presetLockedLevels[i]] = Miro::Json::Array { *current[i], *current[i], *current[i] };
        document.asObject()["ModeSnapshots"] = Miro::Json::toString (*snapshots);
    }
}

void State::upgradeSilkSetting (Miro::Json::Value& document)
{
    // The setting was once a switch; "On" was what is now the 2x setting.
    auto* params = document.find ("Params");
    auto* silk = params != nullptr ? params->find ("silk") : nullptr;
    auto* text = silk != nullptr && silk->isObject() ? silk->find ("RealWorld") : nullptr;
    if (text != nullptr && text->isString() && text->asString() == "On")
        *text = "2x";
}

void State::upgradeOldBypass (serializing::Reflector& reflector)
{
    if (registry == nullptr)
        return;
    auto& document = reflector.target();
    auto* legacyMode = holder ("legacy_mode");
    // A missing legacy_mode parameter counts as 0, which selects the normal engine.
    const float engine = legacyMode != nullptr && legacyMode->parameter() != nullptr ? legacyMode->parameter()->getValue() : 0.0f;
    const bool normalEngine = engine < 0.5f;

    // One bypass, "pass", served both engines before the normal engine had its own.
    auto* params = document.find ("Params");
    auto* pass = params != nullptr ? params->find ("pass") : nullptr;
    auto* normalPass = holder ("normal_pass");
    // The old value is passed over only when the normal engine is selected and the document has
    // its own normal_pass. With the legacy engine selected, pass wins even over a normal_pass that
    // is present.
    if (pass != nullptr && pass->isObject() && normalPass != nullptr && normalPass->parameter() != nullptr
        && ! (normalEngine && params->find ("normal_pass") != nullptr))
    {
        serializing::Reflector entry (*pass, serializing::Reflector::read, 0);
        plugins::serializeParameterValue (entry, *normalPass->parameter());
    }

    auto snapshots = parsedModeSnapshots (document);
    // The merge erases pass from the text, so a text that has been through it stops here next
    // time.
    if (! snapshots || ! isThreeItemArray (snapshots->find ("pass")))
        return;
    auto& members = snapshots->asObject();
    const auto oldPass = members.at ("pass").asArray();
    const auto* normal = snapshots->find ("normal_pass");
    const auto* engines = snapshots->find ("legacy_mode");
    // Built apart from the document, because normal points at the entry the result replaces.
    Miro::Json::Array merged;
    for (std::size_t i = 0; i < 3; ++i)
    {
        // Each snapshot goes by its own engine, or by the loaded one when it has no number. With
        // legacy_mode 0.0, 1.0, 0.0, normal_pass 0, 0, 1 and pass 1, 1, 0, the merged values are
        // 0, 1, 1.
        double slotEngine = engine;
        if (isThreeItemArray (engines) && engines->asArray()[i].isNumber())
            slotEngine = engines->asArray()[i].asDouble();
        const bool fromNormal = isThreeItemArray (normal) && slotEngine < 0.5;
        merged.push_back (fromNormal ? normal->asArray()[i] : oldPass[i]);
    }
    members["normal_pass"] = std::move (merged);
    members.erase ("pass");
    document.asObject()["ModeSnapshots"] = Miro::Json::toString (*snapshots);
}

void State::migrateDynamicState()
{
    // serialize calls this with gui.mutex already held, so that mutex has to allow repeated
    // locking by one thread.
    const std::scoped_lock lock (gui.mutex);
    auto& d = gui.dynamicState.ensureObject();

    if (d.find ("oversampling_three_way_migrated") == d.end())
    {
        for (const char* key : { "legacy_oversampling_factor", "normal_saturation_oversampling_factor" })
            if (auto* value = Miro::Json::findMember (d, key))
            {
                static constexpr std::int64_t mapped[] { 0, 1, 1, 2 };
                // The clamp to 0..3 keeps the index inside the table: a stored 7 counts as 3 and
                // becomes 2, and an unreadable value becomes 0.
                const auto old = roundedSetting (value, 0, 3);
                *value = old ? mapped[*old] : std::int64_t { 0 };
            }
        // Set even when neither key was there. Without it, a converted 2 would become 1 at the
        // next load.
        d["oversampling_three_way_migrated"] = true;
    }

    // Works on the result of the step above, so the order matters: an old 3 has become 2 and stays
    // 2, while an old 0, 1 or 2 ends as 1. Run first, this step would let an old 3 end as 1.
    if (d.find ("normal_processing_modes_migrated") == d.end())
    {
        if (auto* value = Miro::Json::findMember (d, "normal_saturation_oversampling_factor"))
        {
            const auto old = roundedSetting (value, 0, 2);
            *value = std::int64_t { old && *old == 2 ? 2 : 1 };
        }
        d["normal_processing_modes_migrated"] = true;
    }

    // Fills in missing keys only, and after the conversions, so the defaults are not mapped
    // themselves.
    d.try_emplace ("legacy_oversampling_factor", std::int64_t { 0 });
    d.try_emplace ("normal_saturation_oversampling_factor", std::int64_t { 1 });
    d.try_emplace ("legacy_true_peak", std::int64_t { 0 });
    d.try_emplace ("normal_true_peak", std::int64_t { 0 });

    // Rewritten on every load, without a marker: 2 becomes 4, 20 becomes 11 and a missing value
    // becomes 4.
    const auto meteringMode = roundedSetting (Miro::Json::findMember (d, "metering_mode"), 4, 11);
    d["metering_mode"] = meteringMode ? *meteringMode : std::int64_t { 4 };

    // Made last, so that the text matches the converted values.
    gui.dynamicStateText = Miro::Json::toString (gui.dynamicState);
}
} // namespace Tessel2
