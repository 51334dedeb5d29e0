#pragma once

// What the web view and its helper process agree on. Both sides include this header; the helper
// is a program of its own, so nothing here may need JUCE.
//
// The two processes exchange one JSON object per line over a socket pair, in both directions.
// Every object has a text member "type".
//
// View to helper:
//   "init"        {"nativeIntegration": bool, "userScript": text or null, "nativeFunctions": [text...],
//                  "allowedOrigin": text or null, "navigationOrigins": [origin text...]}
//   "load"        {"url": text}
//   "evaluate"    {"id": integer > 0, "script": text}
//   "completion"  {"callId": text, "outcome": "value" | "error" | "none", "value": any, "error": text}
//   "resource"    {"id": integer, "found": bool, "mimeType": text, "data": base64 text}
//   "bridgeError" {"message": text}
//   "dragStatus"  {"accept": bool}
//   "escapeClaim" {"claimed": bool}: while claimed, Escape presses (with their repeats and
//                 releases) are kept from the page and reported with "escapeKey"
//
// Helper to view:
//   "ready"           {"protocol": integer, "window": X window id of the page's plug}
//   "loadFinished"    {"url": text}
//   "loadFailed"      {"url": text, "error": text}
//   "evaluated"       {"id": integer, "result": any (absent for undefined), "error": text}
//   "resourceRequest" {"id": integer, "path": text (path and query of the request)}
//   "page"            {"text": the JSON text the page's bridge posted}
//   "pointerDown"     {}
//   "dragMotion"      {"paths": [text...], "x": number, "y": number}
//   "dragLeave"       {}
//   "dragDrop"        {"paths": [text...], "x": number, "y": number}
//   "escapeKey"       {}: an Escape press kept from the page (not its repeats)
//
// Messages of the page's bridge (the "text" of "page"), JSON objects with a text member "kind":
//   "invoke" {"name": text, "args": [any...], "callId": text}
//   "event"  {"eventId": text, "payload": any}

namespace semacro::webview_protocol
{
inline constexpr int version = 2;

/** The helper program's file name; it is installed beside the plug-in's binary. */
inline constexpr const char* helperExecutableName = "Tessel2WebViewHelper";

/** The custom scheme and host under which the resource provider answers. */
inline constexpr const char* resourceScheme = "tessel2";
inline constexpr const char* resourceHost = "app";

/** The name under which the page's bridge posts to the helper
    (window.webkit.messageHandlers.<name>.postMessage). */
inline constexpr const char* scriptMessageHandler = "t2bridge";

/** The helper's command line: <helper> --channel-fd <fd> --parent-pid <pid>. */
inline constexpr const char* channelFdArgument = "--channel-fd";
inline constexpr const char* parentPidArgument = "--parent-pid";

/** The channel's descriptor number in the helper process. */
inline constexpr int helperChannelFd = 3;

/** Longest line either side accepts; longer lines are discarded. */
inline constexpr unsigned long maximumLineLength = 256ul * 1024ul * 1024ul;
} // namespace semacro::webview_protocol
