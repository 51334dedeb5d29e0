#pragma once

namespace semacro
{
/** The page-side function that merges one host frame into window.stateFromHost and announces it
    with "t2:host-frame"; a host frame's script calls it with the parsed frame. Built from
    HostFrameMerge.js, which the page-side tests load as well. */
extern const char* const hostFrameMergeScript;
} // namespace semacro
