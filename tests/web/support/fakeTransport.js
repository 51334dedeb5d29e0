// The fake native side of the web view's page script (PageBridge.js): it replaces only the
// transport, window.webkit.messageHandlers.t2bridge, records every message the page sends and
// answers "query" calls in the "base64-json" encoding from a table of answers.
// This file is evaluated both in node's vm and as a browser init script: it defines one function,
// installFakeTransport(window, answers, options), and uses nothing but the language and the window.
function installFakeTransport(win, answers, options) {
  "use strict";
  options = options || {};
  const calls = [];
  const events = [];
  win.__t2Calls = calls;
  win.__t2Events = events;

  function utf8Base64(text) {
    const bytes = new TextEncoder().encode(text);
    let binary = "";
    for (let i = 0; i < bytes.length; ++i)
      binary += String.fromCharCode(bytes[i]);
    return win.btoa(binary);
  }

  function answerFor(request) {
    const action = request && request.action;
    const entry = answers[action];
    if (typeof entry === "function")
      return entry(request, win);
    return entry === undefined ? null : entry;
  }

  win.webkit = {
    messageHandlers: {
      t2bridge: {
        postMessage(text) {
          const message = JSON.parse(text);
          if (message.kind === "event") {
            events.push({ eventId: message.eventId, payload: message.payload });
            return;
          }
          if (message.kind !== "invoke")
            return;
          const request = message.args[0];
          calls.push({ name: message.name, request: request, at: Date.now() });
          if (typeof options.onCall === "function")
            options.onCall(message.name, request, win);
          if (message.name !== "query")
            return;
          let envelope;
          const result = answerFor(request);
          if (request && request.__t2ResponseEncoding === "base64-json")
            envelope = { encoding: "base64-json", result: utf8Base64(JSON.stringify(result)) };
          else
            envelope = { result: result };
          const reply = () => win.__JUCE__.__complete(message.callId, "value", envelope);
          if (typeof win.setTimeout === "function")
            win.setTimeout(reply, 0);
          else
            Promise.resolve().then(reply);
        },
      },
    },
  };
}
