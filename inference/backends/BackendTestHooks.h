#pragma once

/* Switches for tests of the backend selection on a machine without a GPU. Off by default; set
   them before the first backend selection of the process (the automatic choice is kept from
   its first use). Any thread. */
namespace se::analysis::testhooks
{
/** Makes MetalBeatThisModel::available answer true (no device appears: a Metal model without
    CPU fallback still fails with code 4). */
void setMetalReportedAvailable (bool available);

/** Makes prepareBeat throw std::bad_alloc once it has built the program, as if memory ran out. */
void setPreparationExhaustsMemory (bool exhausts);

/** The switches' current values. */
[[nodiscard]] bool metalReportedAvailable();
[[nodiscard]] bool preparationExhaustsMemory();
} // namespace se::analysis::testhooks
