/*
 * Enters holders into their registry and looks them up by ID. The explicit instantiations match
 * the extern declarations in the header, so a holder for a further parameter type needs both.
 */
#include "plugin/state/ParamHolder.h"

#include <utility>

namespace plugins
{
ParamHolderBase* ParamHolderRegistry::find (const juce::String& parameterId) const
{
    const auto it = holdersById.find (parameterId);
    return it == holdersById.end() ? nullptr : it->second;
}

ParamHolderBase::ParamHolderBase (juce::String parameterId, ParamHolderRegistry& registry)
    : id (std::move (parameterId))
{
    registry.holders.push_back (this);
    // The key is the member, because parameterId has already been moved from.
    registry.holdersById[id] = this;
}

template class ParamHolder<juce::AudioParameterFloat>;
template class ParamHolder<juce::AudioParameterChoice>;
template class ParamHolder<juce::AudioParameterBool>;
} // namespace plugins
