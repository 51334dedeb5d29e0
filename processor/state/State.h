#pragma once

#include "plugin/state/StateBase.h"
#include "runtime/json/JsonValue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace Tessel2
{
/** The two engines' true-peak options: stored by every read of the state, read by the
    processing without locks. */
struct TruePeakFlags
{
    std::atomic<bool> legacy { false };
    std::atomic<bool> normal { false };
};

/** The product's session state: the framework's state plus the hooks through which the
    processor keeps the reference track and the snapshot machinery in step with every read and
    write, and the dynamic-state layout the processor reads its engine settings from.

    Whole-state operations lock `mutex`, then the GUI record's mutex (both recursive). Host
    threads, the message thread and the dynamic-state listener call in; the audio thread never. */
class State : public plugins::StateBase
{
public:
    State() = default;

    /** Before-load hook, base members, reference hook, dynamic-state migration and true-peak
        flags (reading), snapshot hook, after-load hook; the after-load hook also runs when the
        read raises. Reading also brings older documents up to date: a preset (mode 0) leaves
        the six level parameters and their snapshot values as they are, the old silk switch's
        "On" becomes "2x", and the old shared bypass "pass" becomes "normal_pass" in the
        parameters and in "ModeSnapshots". */
    void serialize (serializing::Reflector& reflector) override;

    /** Brings the dynamic state to the current layout (oversampling factors of three-way
        processing, normal processing modes, defaults, metering mode) and rewrites its text.
        Takes the GUI record's mutex. */
    void migrateDynamicState();

    std::function<void (serializing::Reflector&)> referenceKeysHook;
    std::function<void()> beforeLoadHook;
    std::function<void()> afterLoadHook;
    std::recursive_mutex mutex;
    std::function<void (serializing::Reflector&)> modeSnapshotsHook;
    /** The processor's true-peak options (not owned); null until the processor wires them. */
    TruePeakFlags* truePeakFlags = nullptr;

protected:
    [[nodiscard]] std::recursive_mutex& wholeStateMutex() override { return mutex; }

private:
    [[nodiscard]] plugins::ParamHolderBase* holder (const char* parameterId) const;
    /** A preset leaves the six level parameters as they are, and sets the three snapshot values
        of each to its current value. */
    void keepPresetLevels (Miro::Json::Value& document);
    /** "On", the old text of the silk switch, becomes the setting it stood for. */
    static void upgradeSilkSetting (Miro::Json::Value& document);
    /** The shared bypass "pass" of older states becomes the normal engine's bypass, in the
        parameters and in the snapshots. */
    void upgradeOldBypass (serializing::Reflector& reflector);
};

/** An integer setting of the dynamic state: a finite number under the key, rounded half away
    from zero and clamped to 0..maximum; the default in every other case. The caller holds the
    GUI record's mutex. */
[[nodiscard]] std::int32_t readDynamicStateInt (const Miro::Json::Value& dynamicState, std::string_view key,
                                                std::int32_t maximum, std::int32_t defaultValue) noexcept;
} // namespace Tessel2
