/*
 * Turns an engine kind and factor into a finished chain, taking what the engine needs from the
 * processor at the moment of the build. First-edition chains get a fresh capture of the settings,
 * while normal chains share one parameter block that the first normal build binds. The binding
 * flag is a plain bool, so builds must be serialised by the caller. Failures injected for tests
 * are claimed at the start of a build, whichever engine it is for.
 */
#include "processor/chains/ProductChainFactory.h"

#include "chain/NormalProcessor.h"
#include "legacy/LegacyTessel159Processor.h"
#include "metering/SaturationResidualTelemetrySink.h"
#include "processor/Processor.h"
#include "processor/chains/ChainSlot.h"
#include "processor/resources/MonitorResponses.h"

#include <new>

namespace Tessel2
{
ProductChainFactory::ProductChainFactory (Processor& processor) noexcept : owner (processor) {}

void ProductChainFactory::bindParameters() noexcept
{
    if (parametersBound)
        return;
    const auto& registry = owner.getParameterRegistry();
    for (int i = 0; i < NormalChainParameters::count; ++i)
    {
        const auto id = static_cast<NormalChainParameters::Id> (i);
        const auto& name = NormalChainParameters::descriptions[static_cast<std::size_t> (i)].id;
        const auto* holder = registry.find (juce::String (name.data(), name.size()));
        // An id missing from the registry, or a parameter that is not a ranged one, is bound as
        // null.
        normalParameters.bind (id, holder != nullptr ? dynamic_cast<const juce::RangedAudioParameter*> (holder->parameter()) : nullptr);
    }
    if (auto* flags = owner.getProductState().truePeakFlags)
        normalParameters.bindTruePeakSwitch (&flags->normal);
    parametersBound = true;
}

void ProductChainFactory::injectBuildFailures (int count, int step) noexcept
{
    // The step is stored before the count, so a build that claims a failure finds the step that
    // belongs to it.
    failureStep.store (step);
    failuresToInject.store (count);
}

std::shared_ptr<PreparedChain> ProductChainFactory::build (int engineKind, int factor, const ChainPrepareRequest& request)
{
    int injected = 0;
    // Claims at most one failure per build. With a count of 2, two builds take it to 1 and 0 and a
    // third proceeds normally; a failed exchange reloads `left` and tries again.
    for (int left = failuresToInject.load(); left > 0;)
        if (failuresToInject.compare_exchange_weak (left, left - 1))
        {
            injected = failureStep.load();
            break;
        }

    if (engineKind == legacyEngineKind)
    {
        LegacySettings captured;
        owner.captureLegacySettings (captured);
        const legacy::MonitorResponses responses { BinaryData::NS10NEWShort_wav,
                                                   static_cast<std::uint64_t> (BinaryData::NS10NEWShort_wavSize),
                                                   BinaryData::phone_wav, static_cast<std::uint64_t> (BinaryData::phone_wavSize) };
        auto chain = legacy::LegacyTessel159Processor::build (factor, request, captured, responses);
        // Thrown with the chain already built, so unwinding has a complete engine to destroy.
        if (injected != 0)
            throw std::bad_alloc();
        return chain;
    }

    bindParameters();
    NormalProcessor::BuildLinks links;
    links.residualSink = owner.getSaturationAnalyser();
    links.failAtStep = injected;
    return NormalProcessor::build (normalParameters, factor, request, links);
}

std::shared_ptr<ChainFactory> makeProductChainFactory (Processor& owner)
{
    return std::make_shared<ProductChainFactory> (owner);
}
} // namespace Tessel2
