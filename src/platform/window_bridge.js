// Injected at the start of every document of the main window: the page's way to the native side
// (`window.__QD_INTERNALS__`), read-only so that page scripts cannot replace it.
(() => {
  if (window.__QD_INTERNALS__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!channel) return;
  const listeners = new Map();
  let nextId = 1;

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

  // Called by the native side with the event's name and its payload as JSON text.
  function deliver(event, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const handler of Array.from(set.values())) {
      try {
        handler({ event, payload });
      } catch (err) {
        console.error('[bridge] listener failed', event, err);
      }
    }
  }

  Object.defineProperty(window, '__QD_INTERNALS__', {
    value: Object.freeze({ invoke, listen, deliver }),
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
