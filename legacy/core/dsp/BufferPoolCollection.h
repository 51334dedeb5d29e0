#pragma once

#include "legacy/core/SpecListener.h"
#include "legacy/core/dsp/BufferPool.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace tessel2_legacy_core::dsp
{
/** The named buffer pools of one legacy spec ("block" on the base spec). Owned by the spec; owns
    its pools. Registered as "BufferPoolCollection"; its own `specChanged` does nothing, the pools
    listen to the spec themselves and, registered after it, are resized before the blocks are told.

    Pools are added and looked up on the prepare thread; the engine keeps the pointer it looked up. */
class BufferPoolCollection : public SpecListener
{
public:
    explicit BufferPoolCollection (SpecWrapper& ownerSpec);
    ~BufferPoolCollection() override;

    /** [prepare thread] Builds a pool of `count` buffers on the owning spec and registers it under
        `name`, replacing a pool of that name. */
    BufferPool& addPool (const std::string& poolName, int count, double lengthMs);

    /** The pool registered under the name, or null. */
    [[nodiscard]] BufferPool* lookup (const std::string& poolName) const noexcept;

private:
    std::unordered_map<std::string, std::unique_ptr<BufferPool>> pools;
};
} // namespace tessel2_legacy_core::dsp
