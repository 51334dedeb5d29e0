/*
 * Saves and restores the plug-in state: version and parameters in every mode, GUI and preferences
 * in mode 1 only. Both directions run through serialize, which branches on the reflector's
 * direction and, after a session read, repairs the window sizes. restore wraps a read so that it
 * can be undone: it first writes the present state into a snapshot, then reads the new document,
 * and on an exception reads the snapshot back before raising the error again. The recursive GUI
 * mutex is held throughout, so the nested calls can lock it again.
 */
#include "plugin/state/StateBase.h"

#include "plugin/state/ParameterValue.h"
#include "runtime/core/UncaughtExceptions.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plugins
{
namespace
{
std::string versionText (const StateVersion& v)
{
    return std::to_string (v.major) + "." + std::to_string (v.minor) + "." + std::to_string (v.patch);
}

/** The leading integer of a text as C's atoi reads it, clamped to 32 bits instead of
    overflowing. */
std::int32_t leadingInteger (const std::string& text)
{
    const long value = std::strtol (text.c_str(), nullptr, 10);
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t> (value);
}

// Missing parts stay 0 and parts after the third are ignored: "1.2" gives 1, 2, 0. After the last
// part start is set past the end of the text, which stops the loop.
StateVersion parseVersion (const std::string& text)
{
    std::int32_t parts[3] {};
    std::size_t start = 0;
    for (auto& part : parts)
    {
        if (start > text.size())
            break;
        const auto dot = text.find ('.', start);
        const auto end = dot == std::string::npos ? text.size() : dot;
        part = leadingInteger (text.substr (start, end - start));
        start = dot == std::string::npos ? text.size() + 1 : dot + 1;
    }
    return { parts[0], parts[1], parts[2] };
}

/** Whether a size has the aspect ratio of the reference size, within a pixel either way. */
bool fitsAspect (WindowSize size, double aspect) noexcept
{
    // The sides are widened to 64 bits so that subtracting clamped extremes cannot overflow. With
    // an aspect of 1.5, 901 x 600 fits, since 600 asks for a width of 900, one pixel away.
    const auto widthFromHeight = static_cast<std::int64_t> (roundWindowSide (aspect * size.height));
    const auto heightFromWidth = static_cast<std::int64_t> (roundWindowSide (size.width / aspect));
    return std::llabs (heightFromWidth - size.height) <= 1 || std::llabs (widthFromHeight - size.width) <= 1;
}

/** What a read can change, taken before it so that a read that raises can be undone. */
struct Snapshot
{
    Miro::Json::Value document;
    StateVersion version;
    Miro::Json::Value dynamicState;
    std::string dynamicStateText;
    double extraHeightFactor = 0.0;
    WindowSize minimumSize, initialSize, currentSize;
    // Stays empty when the session has no preferences.
    std::optional<WindowSize> preferredSize;
    std::vector<std::pair<juce::AudioProcessorParameter*, float>> parameterValues;
};
} // namespace

void StateBase::serialize (serializing::Reflector& reflector)
{
    const std::scoped_lock lock (gui.mutex);
    auto& target = reflector.target();
    const auto mode = reflector.mode();

    if (reflector.isWriting())
    {
        version = buildVersion;
        auto text = versionText (version);
        reflector.reflect ("Version", text);
    }
    else
    {
        // Cleared first, so that a document without "Version" does not keep the version of an
        // earlier read.
        version = {};
        if (const auto* member = target.find ("Version"))
            version = parseVersion (member->asString());
    }

    serializeParameters (reflector);

    if (mode != 1)
        return;

    serializing::reflectObjectMember (reflector, "GUI", [this] (serializing::Reflector& member) { gui.serialize (member); });
    if (gui.preferences != nullptr)
        serializing::reflectObjectMember (reflector, "Preferences",
                                          [this] (serializing::Reflector& member) { gui.preferences->serialize (member); });

    // The consistency step divides by the reference height and by the aspect ratio, so it runs
    // only once both sizes are positive.
    if (reflector.isReading() && fallbackWindowSize.width > 0 && fallbackWindowSize.height > 0
        && referenceWindowSize.width > 0 && referenceWindowSize.height > 0)
        makeWindowSizesConsistent();
}

void StateBase::serializeParameters (serializing::Reflector& reflector)
{
    if (registry == nullptr)
        return;
    auto& target = reflector.target();
    const auto mode = reflector.mode();

    if (reflector.isWriting())
    {
        auto& params = target.ensureObject()["Params"];
        params = Miro::Json::Object();
        auto& entries = params.asObject();
        // A holder that is unbound or not selected in this mode still gets an entry, left empty.
        // Its name in the document keeps a later read from resetting that parameter to its
        // default.
        for (const auto& [id, holder] : registry->holdersById)
        {
            Miro::Json::Value entry;
            if (auto* parameter = holder->parameter(); parameter != nullptr && holder->isSelected (mode))
            {
                serializing::Reflector entryReflector (entry, reflector.direction(), mode);
                serializeParameterValue (entryReflector, *parameter);
            }
            entries[id.toStdString()] = std::move (entry);
        }
        return;
    }

    auto* params = target.find ("Params");
    // A document without "Params" leaves the parameters as they are, whereas an empty "Params"
    // object sends every bound one to its default.
    if (params == nullptr)
        return;

    if (params->isObject())
    {
        for (auto& [key, entry] : params->asObject())
        {
            auto* holder = registry->find (serializing::juceStringFromUtf8 (key));
            if (holder == nullptr || ! holder->isSelected (mode) || holder->parameter() == nullptr)
                continue;
            serializing::Reflector entryReflector (entry, reflector.direction(), mode);
            serializeParameterValue (entryReflector, *holder->parameter());
        }
    }

    // Parameters the document does not name return to their defaults, whatever their flags.
    for (const auto& [id, holder] : registry->holdersById)
    {
        if (params->find (id.toStdString()) != nullptr)
            continue;
        if (auto* parameter = holder->parameter())
            setValueWithGesture (*parameter, parameter->getDefaultValue());
    }
}

void StateBase::makeWindowSizesConsistent()
{
    const double aspect = static_cast<double> (referenceWindowSize.width) / referenceWindowSize.height;
    const double heightScale = 1.0 + gui.extraHeightFactor;

    // The preferred size is repaired before the current size, because the current size may fall
    // back to it below.
    gui.initialSize = referenceWindowSize;

    if (gui.preferences != nullptr)
    {
        auto& preferred = gui.preferences->defaultSize;
        if (preferred.width <= 0 || preferred.height <= 0 || ! fitsAspect (preferred, aspect))
            preferred = fallbackWindowSize;
    }

    // The aspect ratio applies to the window without its extra height, so that height is divided
    // out before the test.
    const WindowSize base { gui.currentSize.width, roundWindowSide (gui.currentSize.height / heightScale) };
    if (base.width > 0 && base.height > 0 && fitsAspect (base, aspect))
        return;

    const auto size = gui.preferences != nullptr ? gui.preferences->defaultSize : fallbackWindowSize;
    // The extra height is put back on: 900 x 600 with a factor of 0.25 becomes 900 x 750.
    gui.currentSize = { size.width, roundWindowSide (size.height * heightScale) };
}

void StateBase::restore (const Miro::Json::Value& document, std::int32_t mode)
{
    // Both mutexes stay locked until the read or its undoing is finished. Code that needs both
    // must take them in this order, or two threads could deadlock.
    const std::scoped_lock outerLock (wholeStateMutex());
    const std::scoped_lock lock (gui.mutex);

    // Writing records the build version, so the version is taken first.
    Snapshot snapshot;
    snapshot.version = version;
    {
        serializing::Reflector writer (snapshot.document, serializing::Reflector::write, mode);
        serialize (writer);
    }
    version = snapshot.version;

    snapshot.dynamicState = gui.dynamicState;
    snapshot.dynamicStateText = gui.dynamicStateText;
    snapshot.extraHeightFactor = gui.extraHeightFactor;
    snapshot.minimumSize = gui.minimumSize;
    snapshot.initialSize = gui.initialSize;
    snapshot.currentSize = gui.currentSize;
    if (gui.preferences != nullptr)
        snapshot.preferredSize = gui.preferences->defaultSize;

    if (registry != nullptr)
    {
        // Exact normalised values, so that reading the snapshot back sets each parameter once and
        // precisely rather than through its display text. Every holder is named, so none is reset.
        auto& entries = snapshot.document.ensureObject()["Params"].ensureObject();
        for (const auto& [id, holder] : registry->holdersById)
            if (auto* parameter = holder->parameter())
                entries[id.toStdString()] = Miro::Json::Object { { "Value", static_cast<double> (parameter->getValue()) } };
        // This list also reaches holders whose ID was taken over by a later one, which the map no
        // longer shows.
        for (auto* holder : registry->holders)
            if (auto* parameter = holder->parameter())
                snapshot.parameterValues.emplace_back (parameter, parameter->getValue());
    }

    // The reflector works on a value it may modify, so it gets a copy and the caller's document
    // stays unchanged.
    Miro::Json::Value copy = document;
    try
    {
        serializing::Reflector reader (copy, serializing::Reflector::read, mode);
        serialize (reader);
        return;
    }
    catch (...)
    {
        // Kept before the undo starts, since the undo may raise and swallow an exception of its
        // own; this one is raised again at the end.
        const auto error = std::current_exception();

        // Members the derived state writes go back through its own read; the fields of this class
        // are then set exactly as they were.
        core::invokeCatching ("putting back the plug-in state", [&] {
            serializing::Reflector reader (snapshot.document, serializing::Reflector::read, mode);
            serialize (reader);
        });

        version = snapshot.version;
        gui.dynamicState = std::move (snapshot.dynamicState);
        gui.dynamicStateText = std::move (snapshot.dynamicStateText);
        gui.extraHeightFactor = snapshot.extraHeightFactor;
        gui.minimumSize = snapshot.minimumSize;
        gui.initialSize = snapshot.initialSize;
        gui.currentSize = snapshot.currentSize;
        if (gui.preferences != nullptr && snapshot.preferredSize)
            gui.preferences->defaultSize = *snapshot.preferredSize;
        // The read above skips holders not selected in this mode, yet the failed read may have
        // reset them to defaults. Setting the saved values directly covers those too, and does
        // nothing where the value already matches.
        for (const auto& [parameter, value] : snapshot.parameterValues)
            setValueWithGesture (*parameter, value);
        // The fields were just assigned directly, after any notification from the read, so
        // listeners must be told again. Other modes do not read the GUI part.
        if (mode == 1)
            gui.broadcaster.notify();

        std::rethrow_exception (error);
    }
}
} // namespace plugins
