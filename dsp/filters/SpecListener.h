#pragma once

#include <memory>
#include <string>

namespace core
{
class SpecWrapper;

/** Base of every DSP block that depends on a processing spec. Construction registers the block
    with its spec, destruction removes it, and the spec calls `specChanged` whenever its numbers
    change, so that the block resizes its buffers and redesigns its coefficients between blocks.

    A derived constructor ends by running its own `specChanged` once, so a new block is already
    configured for the current spec. Overrides re-read the spec's fields and never call
    `SpecWrapper::update`. Registration and removal lock the spec's mutex (prepare paths only). */
class SpecListener
{
public:
    /** Registers under `name`, by convention the block's class name ("" for embedded
        sub-objects such as smoothers). A null spec is a usage error: nothing is registered. */
    SpecListener (std::shared_ptr<SpecWrapper> spec, std::string name);
    virtual ~SpecListener();

    SpecListener (const SpecListener&) = delete;
    SpecListener& operator= (const SpecListener&) = delete;

    virtual void specChanged() {}

    [[nodiscard]] const std::shared_ptr<SpecWrapper>& getSpec() const noexcept { return spec; }
    [[nodiscard]] const std::string& getName() const noexcept { return name; }

protected:
    const std::shared_ptr<SpecWrapper> spec;
    const std::string name;
};
} // namespace core
