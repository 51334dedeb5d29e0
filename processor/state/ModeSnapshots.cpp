// The snapshots' part of the session state: "ModeSnapshots", the three stored values of every
// parameter the snapshots cover, and the values the snapshots settle on while a morph runs.
//
// Runs inside the product state's serialise operation, under its locks, on host threads or the
// message thread; while it reads, the audio thread's snapshot application is suspended.

#include "processor/Processor.h"

#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonWriter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace Tessel2
{
namespace
{
/** Item i of a three-item array as a stored snapshot value, or empty when it is none. */
std::optional<float> storedValue (const Miro::Json::Value* values, std::size_t i) noexcept
{
    if (values == nullptr || ! values->isArray() || values->asArray().size() != 3)
        return std::nullopt;
    const auto& item = values->asArray()[i];
    if (! item.isNumber())
        return std::nullopt;
    const float value = Miro::Json::narrowToFloat (item.isInteger() ? static_cast<double> (item.asInt64()) : item.asDouble());
    if (! std::isfinite (value))
        return std::nullopt;
    return std::clamp (value, 0.0f, 1.0f);
}
} // namespace

void Processor::serializeModeSnapshots (serializing::Reflector& reflector)
{
    if (reflector.isWriting())
    {
        Miro::Json::Object snapshots;
        for (std::size_t i = 0; i < morphRecordCount; ++i)
        {
            const auto& record = morphRecords[i];
            snapshots[record.parameter->getParameterID().toStdString()]
                = Miro::Json::Array { static_cast<double> (record.values[0].load()), static_cast<double> (record.values[1].load()),
                                      static_cast<double> (record.values[2].load()) };
        }

        // A save in the middle of a morph, or before the audio thread took up a request, stores the
        // values the parameters are settling at rather than where they happen to be.
        if (auto* params = reflector.target().find ("Params"); params != nullptr && params->isObject())
        {
            const auto request = snapshotRequestWord.load();
            const auto slot = static_cast<std::size_t> (std::min<std::uint64_t> (request % 4, 2));
            const auto requestStamp = request / 4;
            const bool switchPending = static_cast<std::uint64_t> (morphStartIndex.load()) != request % 4
                                    || (snapshotForceWord.load() == request && morphStartWord.load() != request);
            for (std::size_t i = 0; i < morphRecordCount; ++i)
            {
                const auto& record = morphRecords[i];
                auto* entry = params->find (record.parameter->getParameterID().toStdString());
                if (entry == nullptr)
                    continue;
                const auto stamp = record.changeStamp.load();
                const bool settling = (switchPending && stamp <= requestStamp)
                                   || (record.active.load() && stamp == record.stampAtStart.load());
                const float v = settling ? record.values[slot].load() : record.parameter->getValue();
                *entry = Miro::Json::Object { { "RealWorld", record.parameter->getText (v, std::numeric_limits<int>::max()).toStdString() },
                                              { "Value", static_cast<double> (v) } };
            }
        }

        auto text = Miro::Json::toString (Miro::Json::Value (std::move (snapshots)));
        reflector.reflect ("ModeSnapshots", text);
        return;
    }

    std::string text;
    reflector.reflect ("ModeSnapshots", text);
    Miro::Json::Value snapshots;
    try
    {
        snapshots = Miro::Json::parse (text);
    }
    catch (const Miro::Json::ParseError&)
    {
        // An unreadable text counts as none: every snapshot takes the current values.
    }

    for (std::size_t i = 0; i < morphRecordCount; ++i)
    {
        auto& record = morphRecords[i];
        const auto* stored = snapshots.isObject() ? snapshots.find (record.parameter->getParameterID().toStdString()) : nullptr;
        const float current = record.parameter->getValue();
        for (std::size_t slot = 0; slot < 3; ++slot)
            record.values[slot].store (storedValue (stored, slot).value_or (current), std::memory_order_relaxed);
    }

    // The restored snapshot is taken up at once, without a morph.
    const auto slot = selectedSnapshotIndex();
    const auto stamp = snapshotSeqCounter.fetch_add (1) + 1;
    snapshotRequestWord.store (stamp * 4 + static_cast<std::uint64_t> (slot));
    snapshotPublishedWord.store (0);
    snapshotForceWord.store (0);
    loadedSnapshotIndex = slot;
    morphStartIndex.store (slot);
    for (std::size_t i = 0; i < morphRecordCount; ++i)
        morphRecords[i].active.store (false);
    ++stateLoadCounter;
}
} // namespace Tessel2
