#pragma once

namespace core::dsp::modern_filter_detail
{
/** What the coefficient worker serves: an owner-side exchange whose queued requests the worker
    designs in runBackgroundUpdate. Implementations inherit it privately and register themselves
    with ModernSarkkaBackgroundWorker; their destructors unregister before anything else goes,
    which also waits for a pass of the worker that is inside their runBackgroundUpdate. */
class ModernSarkkaBackgroundTask
{
public:
    virtual ~ModernSarkkaBackgroundTask() = default;

    /** Worker thread: serves what is queued; returns at once when there is nothing to do. */
    virtual void runBackgroundUpdate() noexcept = 0;

protected:
    ModernSarkkaBackgroundTask() = default;
    ModernSarkkaBackgroundTask (const ModernSarkkaBackgroundTask&) = default;
    ModernSarkkaBackgroundTask& operator= (const ModernSarkkaBackgroundTask&) = default;
};
} // namespace core::dsp::modern_filter_detail
