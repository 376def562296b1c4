/*
 * Puts together the script that connects the page to its host: a shared core makes the call stubs
 * and the listener table, and one of two transports carries the traffic. The transport hands its
 * invoke function to installShell and gets back dispatch, which it runs for each arriving event.
 * Dispatch walks a copy of the listener set, so a listener may remove itself while running, and
 * one that throws is logged without stopping the rest.
 */
#include "platform/window/page_runtime.h"

#include "util/strings.h"

namespace solvaren::platform {

namespace {

// Builds window.desktop and window.shell over invoke(object, method, args) → Promise.
// Returns the event dispatcher.
constexpr const char* kShellCore = R"JS(
  const installShell = (objects, invoke) => {
    const listeners = new Map();
    const desktop = {};
    for (const [obj, methods] of Object.entries(objects)) {
      const o = {};
      for (const m of methods) o[m] = (...args) => invoke(obj, m, args);
      desktop[obj] = Object.freeze(o);
    }
    const dispatch = (name, payload) => {
      const set = listeners.get(name);
      if (!set) return;
      for (const fn of [...set]) {
        try { fn(payload); } catch (e) { console.error(e); }
      }
    };
    const shell = {
      on(name, fn) {
        let set = listeners.get(name);
        if (!set) {
          set = new Set();
          listeners.set(name, set);
        }
        set.add(fn);
        return () => shell.off(name, fn);
      },
      off(name, fn) {
        const set = listeners.get(name);
        if (set) set.delete(fn);
      },
    };
    Object.defineProperty(window, 'desktop', { value: Object.freeze(desktop), enumerable: true });
    Object.defineProperty(window, 'shell', { value: Object.freeze(shell), enumerable: true });
    return dispatch;
  };
)JS";

constexpr const char* kWebKitTransport = R"JS(
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[HANDLER];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const invoke = (object, method, args) => {
    let body;
    try { body = JSON.stringify(args); } catch (e) { return Promise.reject(String(e)); }
    return post(JSON.stringify({ token: TOKEN, kind: 'call', target: object + '.' + method, args: body }))
      .then((reply) => {
        const r = JSON.parse(reply);
        if (r.ok) return r.result;
        throw r.error;
      });
  };
  const dispatch = installShell(OBJECTS, invoke);
  Object.defineProperty(window, '__solvarenDispatch', {
    value: (batch) => { for (const [name, payload] of batch) dispatch(name, payload); },
  });
  const ready = () => { post(JSON.stringify({ token: TOKEN, kind: 'ready' })).catch(() => {}); };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready, { once: true });
  else ready();
)JS";

// A 202 leaves the promise in pending until a __reply with its id arrives; another status rejects
// it at once. The entry is stored before the request goes out, as the reply on the stream can
// overtake the 202. Calls wait for the stream to open because their results come back on it. Ids
// join 16 random hex digits and a counter, and settle ignores an id that is not pending. A stream
// that is reconnecting keeps its calls waiting, while a closed one rejects them.
constexpr const char* kBridgeTransport = R"JS(
  const m = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(location.hash);
  const token = m ? m[1] : '';
  if (m) history.replaceState(null, '', location.pathname + location.search);
  const client = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');
  let nextId = 1;
  const pending = new Map();
  const es = new EventSource('/__events?token=' + encodeURIComponent(token));
  const opened = new Promise((resolve, reject) => {
    es.addEventListener('open', resolve, { once: true });
    es.addEventListener('error', () => {
      if (es.readyState !== EventSource.CLOSED) return;  // reconnecting by itself
      const why = 'the event stream closed';
      reject(why);
      for (const p of pending.values()) p.reject(why);
      pending.clear();
    });
  });
  opened.catch(() => {});
  const settle = (r) => {
    const p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) p.resolve(r.result); else p.reject(r.error);
  };
  const invoke = (object, method, args) => new Promise((resolve, reject) => {
    let body;
    try { body = JSON.stringify(args); } catch (e) { reject(String(e)); return; }
    const id = client + ':' + (nextId++);
    pending.set(id, { resolve, reject });
    opened.then(() => fetch('/__call/' + encodeURIComponent(object + '.' + method), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': token, 'X-Bridge-Call-Id': id },
      body,
    })).then(async (res) => {
      if (res.status === 202) return;
      let text = await res.text();
      try { const r = JSON.parse(text); text = r.ok ? text : r.error; } catch (e) {}
      pending.delete(id);
      reject(text);
    }).catch((e) => { pending.delete(id); reject(String(e)); });
  });
  const dispatch = installShell(OBJECTS, invoke);
  // Several events travel in one message; each still reaches its listeners on its own, in order.
  es.addEventListener('batch', (ev) => {
    for (const [name, payload] of JSON.parse(ev.data)) {
      if (name === '__reply') settle(payload);
      dispatch(name, payload);
    }
  });
  const ready = () => {
    opened.then(() => fetch('/__ready', { method: 'POST', headers: { 'X-Bridge-Token': token } })).catch(() => {});
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready, { once: true });
  else ready();
)JS";

// Placeholders are replaced as plain text, so each value must already be a JavaScript literal:
// HANDLER becomes "solvarenCall" with its quotes. The core goes first because installShell is a
// const, unusable before its definition has run. The enclosing function keeps the token out of the
// page's globals and makes the WebKit transport's early return legal.
std::string assemble(const char* transport, const std::string& objects, const std::string& token) {
  std::string t = util::replaceAll(transport, "OBJECTS", objects);
  t = util::replaceAll(t, "TOKEN", token);
  t = util::replaceAll(t, "HANDLER", util::jsonQuote(kWebKitCallHandler));
  return std::string("(() => {\n  'use strict';\n") + kShellCore + t + "})();\n";
}

}  // namespace

// The token must be the one onCallMessage compares with, or the host answers every call with
// "forbidden".
std::string webkitRuntimeScript(const std::string& token, const util::Json& methodNames) {
  return assemble(kWebKitTransport, util::dumpJson(methodNames), util::jsonQuote(token));
}

// This transport has no TOKEN placeholder, so the last argument changes nothing and the script
// depends only on the method names.
std::string bridgeRuntimeScript(const util::Json& methodNames) {
  return assemble(kBridgeTransport, util::dumpJson(methodNames), "''");
}

}  // namespace solvaren::platform
