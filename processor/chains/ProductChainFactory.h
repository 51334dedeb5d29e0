#pragma once

#include "chain/NormalChainParameters.h"
#include "processor/chains/PreparedChain.h"

#include <atomic>
#include <memory>

namespace Tessel2
{
class Processor;

/** The product's chains: engine kind 1 the normal engine's (`NormalProcessor::build`), 0 the
    first edition's (`legacy::LegacyTessel159Processor::build`). It reads the processor's
    parameters, true-peak switches, first-edition settings and saturation analyser when a build
    runs; the processor owns it and outlives every chain it builds.

    Threads: `build` on the processor's chain-building threads, serialised by the processor's
    chain mutex. The parameter block is bound by the first build, before any chain reads it, and
    only read afterwards. */
class ProductChainFactory final : public ChainFactory
{
public:
    /** `owner` is only used once a build runs (the processor may still be under construction). */
    explicit ProductChainFactory (Processor& owner) noexcept;

    [[nodiscard]] std::shared_ptr<PreparedChain> build (int engineKind, int factor, const ChainPrepareRequest& request) override;

    /** The block the normal chains read (bound by the first build). */
    [[nodiscard]] const NormalChainParameters& getNormalParameters() const noexcept { return normalParameters; }

    /** For tests: the next `count` builds throw at the given point of the normal build
        (`NormalProcessor::BuildLinks::failAfterLoudness` or `failAtCalm`) or, for a
        first-edition build, after its engine was built. */
    void injectBuildFailures (int count, int step) noexcept;

private:
    void bindParameters() noexcept;

    Processor& owner;
    NormalChainParameters normalParameters;
    bool parametersBound = false;
    std::atomic<int> failuresToInject { 0 };
    std::atomic<int> failureStep { 0 };
};

/** The product's factory for `owner`. */
[[nodiscard]] std::shared_ptr<ChainFactory> makeProductChainFactory (Processor& owner);
} // namespace Tessel2
