// the web view's page script (tools/webview-helper/PageBridge.js) in node's vm, with only its transport
// faked (support/fakeTransport.js).
import fs from "node:fs";
import vm from "node:vm";
import { pageBridgeFile } from "./paths.mjs";

const transportFile = new URL("./fakeTransport.js", import.meta.url);

/** The page's bridge text as the helper injects it, for a given configuration. */
export function pageBridgeScript() {
  const text = fs.readFileSync(pageBridgeFile, "utf8");
  return text + '({"handler":"t2bridge","nativeFunctions":["sendCommand","query"]});';
}

export function fakeTransportScript() {
  return fs.readFileSync(transportFile, "utf8");
}

/** A window in vm with PageBridge.js over the fake transport. `answers` maps an action to its
    result (or a function of the request). The context's own Promise, TextEncoder and atob are
    node's, so the page's modules can run over it. */
export function makeWindow(answers, options) {
  const win = new EventTarget();
  const context = vm.createContext({ window: win, console, TextEncoder, TextDecoder, btoa, atob, setTimeout, clearTimeout, Date, Math, JSON, Promise });
  win.btoa = btoa;
  win.setTimeout = setTimeout;
  vm.runInContext(fakeTransportScript(), context);
  context.__answers = answers || {};
  context.__options = options || {};
  vm.runInContext("installFakeTransport(window, __answers, __options);", context);
  vm.runInContext(pageBridgeScript(), context);
  return { win, context, emitByBackend: (id, json) => win.__JUCE__.backend.emitByBackend(id, json) };
}
