#pragma once

namespace t2helper
{
/** The page's side of the bridge (PageBridge.js): a function expression that the helper calls
    with its configuration at the start of every document. Generated from PageBridge.js. */
extern const char* const pageBridgeScript;
} // namespace t2helper
