// The page's side of the bridge to native code, injected at the start of every document before
// any other script. It defines window.__JUCE__:
//   backend.addEventListener(eventId, fn) -> registration; backend.removeEventListener(registration)
//   backend.emitEvent(eventId, payload): sends an event to native code
//   backend.emitByBackend(eventId, jsonText): how native code delivers an event to the page
//   getNativeFunction(name) -> function (...args) returning a promise
//   nativeFunctionNames: the names native code registered
// Messages go to the helper as JSON text through the script message handler. The helper answers
// native calls through __complete and reports refused messages through __bridgeError.
//
// A native call's promise settles once: with the first answer native code gives, rejected with an
// Error when native code failed or does not know the function, or with undefined when native code
// let the call go without answering. Later answers for the same call are ignored.
(function (config) {
  "use strict";
  if (window.__JUCE__ !== undefined)
    return;

  const channel = window.webkit.messageHandlers[config.handler];
  const listeners = new Map();
  const pendingCalls = new Map();
  const documentId = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let nextRegistration = 1;
  let nextCall = 1;

  function post(message) {
    channel.postMessage(JSON.stringify(message));
  }

  function dispatch(eventId, payload) {
    const forEvent = listeners.get(eventId);
    if (forEvent === undefined)
      return;
    for (const listener of Array.from(forEvent.values())) {
      try {
        listener(payload);
      } catch (error) {
        console.error("Listener for", eventId, "failed:", error);
      }
    }
  }

  const backend = Object.freeze({
    addEventListener(eventId, listener) {
      if (typeof listener !== "function")
        throw new TypeError("The listener must be a function.");
      const id = String(eventId);
      let forEvent = listeners.get(id);
      if (forEvent === undefined) {
        forEvent = new Map();
        listeners.set(id, forEvent);
      }
      const registration = nextRegistration++;
      forEvent.set(registration, listener);
      return [id, registration];
    },

    removeEventListener(registration) {
      if (!Array.isArray(registration) || registration.length !== 2)
        return;
      const forEvent = listeners.get(registration[0]);
      if (forEvent === undefined)
        return;
      forEvent.delete(registration[1]);
      if (forEvent.size === 0)
        listeners.delete(registration[0]);
    },

    emitEvent(eventId, payload) {
      post({ kind: "event", eventId: String(eventId), payload: payload });
    },

    emitByBackend(eventId, payloadText) {
      let payload = payloadText;
      if (typeof payloadText === "string") {
        try {
          payload = JSON.parse(payloadText);
        } catch (error) {
          payload = payloadText;
        }
      }
      dispatch(String(eventId), payload);
    },
  });

  function getNativeFunction(name) {
    const functionName = String(name);
    return function (...args) {
      return new Promise((resolve, reject) => {
        const callId = documentId + ":" + nextCall++;
        let text;
        try {
          text = JSON.stringify({ kind: "invoke", name: functionName, args: args, callId: callId });
        } catch (error) {
          reject(error);
          return;
        }
        pendingCalls.set(callId, { resolve: resolve, reject: reject });
        channel.postMessage(text);
      });
    };
  }

  function complete(callId, outcome, value) {
    const call = pendingCalls.get(callId);
    if (call === undefined)
      return;
    pendingCalls.delete(callId);
    if (outcome === "value")
      call.resolve(value);
    else if (outcome === "error")
      call.reject(new Error(String(value)));
    else
      call.resolve(undefined);
  }

  function bridgeError(message) {
    console.error("Native code refused a message from the page:", message);
    dispatch("__bridgeError", { message: String(message) });
  }

  const bridge = {};
  Object.defineProperties(bridge, {
    backend: { value: backend, enumerable: true },
    getNativeFunction: { value: getNativeFunction, enumerable: true },
    nativeFunctionNames: { value: Object.freeze(config.nativeFunctions.slice()), enumerable: true },
    __complete: { value: complete },
    __bridgeError: { value: bridgeError },
  });
  Object.freeze(bridge);
  Object.defineProperty(window, "__JUCE__", { value: bridge, enumerable: false });
})
