// Injected at the start of every document of the main window: the page's way to the native side
// (`window.__QD_INTERNALS__`), read-only so that page scripts cannot replace it.
(() => {
  if (window.__QD_INTERNALS__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!channel) return;
  const listeners = new Map();
  let nextId = 1;
  // Functions the page hands the shell by number ("plugin:event|listen" takes one as its `handler`).
  const callbacks = new Map();
  let nextCallback = 1;

  function callback(fn) {
    const id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  }

  function invoke(command, args) {
    const message = JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args });
    return channel.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if ('err' in reply) throw new Error(reply.err);
      return reply.ok;
    });
  }

  function listen(event, handler) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => {
      const set = listeners.get(event);
      if (set) set.delete(id);
    });
  }

  // Called by the native side with the event's name, its payload as JSON text and the callbacks the
  // shell registered for it ([event id, callback id] pairs).
  function deliver(event, payloadText, registered) {
    const set = listeners.get(event);
    const calls = (registered || []).filter(([, cb]) => callbacks.has(cb));
    if (!set && calls.length === 0) return;
    const payload = JSON.parse(payloadText);
    const handlers = set ? Array.from(set.values()).map((h) => () => h({ event, payload })) : [];
    for (const [id, cb] of calls) handlers.push(() => callbacks.get(cb)({ event, id, payload }));
    for (const handler of handlers) {
      try {
        handler();
      } catch (err) {
        console.error('[bridge] listener failed', event, err);
      }
    }
  }

  Object.defineProperty(window, '__QD_INTERNALS__', {
    value: Object.freeze({ invoke, listen, callback, deliver }),
    writable: false,
    configurable: false,
    enumerable: false
  });

  // Links meant for a new tab open with the system's default handler instead.
  document.addEventListener(
    'click',
    (e) => {
      const link = e.target instanceof Element ? e.target.closest('a') : null;
      if (!link || link.target !== '_blank') return;
      const href = link.href || '';
      if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
      e.preventDefault();
      invoke('plugin:shell|open', { path: href }).catch((err) => console.error('[bridge] open failed', err));
    },
    true
  );
})();
