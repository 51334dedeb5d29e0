/*
 * Turns a JSON parameter table into live parameters and ties each one to its typed holder. Reading
 * comes first and hands out newly created parameters that have no owner yet; binding then gives
 * each one to the plug-in or to the hidden owner, or deletes it. The plug-in keeps pointers to the
 * description map and the help table held here, so this object has to outlive their use.
 */
#include "processor/ParameterRegistry.h"

#include "editor/resources/EmbeddedResources.h"
#include "plugin/base/SoundEngineeringPlugin.h"
#include "runtime/json/JsonReader.h"

#include <set>
#include <stdexcept>
#include <string>

namespace Tessel2
{
namespace
{
core::plugins::ProcessorBase::BusesProperties stereoBuses()
{
    return core::plugins::ProcessorBase::BusesProperties()
        .withInput ("Input", juce::AudioChannelSet::stereo(), true)
        .withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}
} // namespace

ParameterRegistry::ParameterRegistry() : hiddenParameterOwner (stereoBuses()) {}

ParameterRegistry::~ParameterRegistry() = default;

plugins::ParameterDescriptions ParameterRegistry::readDescriptions (std::string_view tableText)
{
    Miro::Json::Value document;
    try
    {
        document = Miro::Json::parse (tableText);
    }
    catch (...)
    {
        document = {};
    }

    // The source points into the local document, so the document has to live until the reader has
    // finished.
    auto* source = &document;
    if (auto* member = document.find ("parameters"); member != nullptr && member->isObject())
        source = member;

    plugins::ParameterDescriptions result;
    serializing::Reflector reader (*source, serializing::Reflector::read, 0);
    plugins::serializeParameterDescriptions (result, reader);
    return result;
}

plugins::ParameterDescriptions ParameterRegistry::readEmbeddedDescriptions()
{
    std::string_view text;
    try
    {
        semacro::ensureEmbeddedResourceIndex();
        const auto table = semacro::lookupEmbeddedResource ("common/Parameters.json");
        text = { table.data, static_cast<std::size_t> (table.size) };
    }
    catch (const std::system_error&)
    {
        text = {};
    }
    return readDescriptions (text);
}

void ParameterRegistry::bind (plugins::ParameterDescriptions newDescriptions, core::SoundEngineeringPlugin& plugin)
{
    descriptions = std::move (newDescriptions);

    std::set<const juce::AudioProcessorParameter*> taken;
    juce::StringArray unbound;
    for (auto* holder : holders)
    {
        // An ID the table lacks gets an empty entry here, which leaves the holder without a
        // parameter and puts it on the unbound list.
        auto& description = descriptions[holder->id];
        holder->bind (description.parameter);
        holder->automatable = description.automatable;
        holder->preset = description.preset;
        holder->session = description.session;

        auto* parameter = holder->parameter();
        if (parameter == nullptr)
        {
            unbound.add (holder->id);
            continue;
        }
        taken.insert (parameter);
        // addParameter takes ownership, so a parameter must go to exactly one of the two
        // processors.
        if (holder->automatable)
        {
            plugin.addParameter (parameter);
            plugin.parameterIdMap[holder->id] = parameter;
        }
        else
        {
            plugin.parameterIdMap[holder->id] = parameter;
            hiddenParameterOwner.addParameter (parameter);
        }
    }

    // A parameter missing from the taken set was given to no processor and would leak. The pointer
    // is cleared because the plug-in keeps access to this map.
    for (auto& [id, description] : descriptions)
        if (description.parameter != nullptr && taken.count (description.parameter) == 0)
        {
            delete description.parameter;
            description.parameter = nullptr;
        }

    plugin.parameterDescriptions = &descriptions;
    plugin.helpTable = &helpTable;

    // Raised last, so a caller that catches it still has a plug-in with the matching holders bound
    // and both tables set.
    if (! unbound.isEmpty())
        throw std::runtime_error ("The parameter table does not describe these parameters with their types: "
                                  + unbound.joinIntoString (", ").toStdString() + ".");
}
} // namespace Tessel2
