// The init script of the browser tests: the web view's page script (PageBridge.js) with only its transport
// replaced by the fake of support/fakeTransport.js, which records the page's calls and answers
// its queries in base64-json from the preset fixtures that page_fixtures dumps and the page's own
// parameter table. Like the web view's, it runs in the top frame only.
import fs from "node:fs";
import { parametersFile } from "./paths.mjs";
import { fakeTransportScript, pageBridgeScript } from "./pageBridge.mjs";

export function browserInitScript(presetAnswers, options) {
  const parameters = JSON.parse(fs.readFileSync(parametersFile, "utf8"));
  const acknowledge = !(options && options.acknowledgeRendering === false);
  return `(function () {
  if (window.top !== window) return;
  ${fakeTransportScript()}
  const fixtures = ${JSON.stringify(presetAnswers)};
  const parameters = ${JSON.stringify(parameters)};
  const state = { presets: fixtures.getPresets, favorites: fixtures.getPresetFavorites };
  window.__t2LoadAnswer = { ok: true };
  const answers = {
    getParameters: parameters,
    getParamValue: (request) => "text of " + request.id,
    getPresets: () => state.presets,
    getPresetFavorites: () => state.favorites,
    setPresetFavorite: (request) => {
      const row = fixtures.setPresetFavorite.find((r) => r.key === request.key && r.favorite === request.favorite);
      const answer = row ? row.answer : { error: "No fixture for this mark." };
      if (row) state.favorites = answer;
      return answer;
    },
    loadPreset: () => window.__t2LoadAnswer,
    deletePreset: () => { state.presets = fixtures.getPresetsAfterDelete; return { ok: true }; },
    getMaterialStudioCapability: { enabled: false, product: "tessel2", schemaVersion: 1 },
    copySnapshot: { ok: true },
  };
  installFakeTransport(window, answers, {
    onCall(name, request, win) {
      if (${acknowledge} && request && request.action === "renderingStarted")
        win.setTimeout(() => win.__JUCE__.backend.emitByBackend("acknowledgeRenderingStarted", "{}"), 0);
    },
  });
  ${pageBridgeScript()}
})();`;
}
