// Page side of the shell's bridge, injected before the page's own scripts.
//
// window.quibexShell:
//   invoke(cmd, args?)       -> Promise: the commands "backend_info",
//                               "backend_failure" (why the backend is not
//                               running: the reason it gave for a start that
//                               failed, or the shell's words for its end;
//                               null while it starts or runs; kept, so a page
//                               that loads after the end still learns it) and
//                               "restart_backend"; any other name is rejected.
//                               Rejections carry the failure text itself.
//   listen(event, handler)   -> Promise<unlisten()>: handler({event, payload})
//                               for "backend-ready" and "backend-exited".
//   openUrl(url)             -> Promise<null>: http, https, mailto and tel
//                               links, opened with the system's default handler.
//   reveal(paths)            -> Promise<null>: shows paths of the data folder
//                               in the file manager; other paths are refused.
//   openFile({filters})      -> Promise<string|null>: one file, no folders;
//                               filters: [{name, extensions: ["png", ...]}].
//   paths()                  -> Promise<{dataDir, logFile, logExists}>; logExists:
//                               whether the log file is there with something in it.
//   notifications.{isPermissionGranted, requestPermission, notify({title, body})}
//                               over the page's standard Notification API.
// Link clicks: a primary-button click on a link with target "_blank", or any
// link clicked with Ctrl or Shift, whose scheme is http, https, mailto or tel
// opens with the system instead of the window.
(() => {
  'use strict';
  if (window.quibexShell) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quibex;
  if (!channel) return;
  // Messages and answers travel as JSON text both ways (which keeps the
  // order of members and never hands WebKit a value it cannot copy); WebKit
  // rejects with an Error, and the page gets the failure's text itself.
  const text = (err) => ((err && typeof err.message === 'string') ? err.message : String(err));
  const post = (message) => {
    let sent;
    try {
      sent = channel.postMessage(JSON.stringify(message));
    } catch (err) {
      return Promise.reject(text(err));  // arguments that JSON cannot hold
    }
    return sent.then((answer) => JSON.parse(answer), (err) => { throw text(err); });
  };
  const listeners = new Map();
  const external = new Set(['http:', 'https:', 'mailto:', 'tel:']);

  const emit = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try {
        handler({ event, payload });
      } catch (err) {
        setTimeout(() => { throw err; });
      }
    }
  };
  Object.defineProperty(window, '__quibexShellEmit', { value: emit });

  const shell = {
    isShell: true,
    platform: 'linux',
    invoke(cmd, args) {
      return post({ op: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      const name = String(event);
      if (typeof handler !== 'function') return Promise.reject('handler must be a function');
      if (!listeners.has(name)) listeners.set(name, new Set());
      const wrapped = (e) => handler(e);
      listeners.get(name).add(wrapped);
      return Promise.resolve(() => {
        const set = listeners.get(name);
        if (set) set.delete(wrapped);
      });
    },
    openUrl(url) {
      return post({ op: 'open_url', url: String(url) });
    },
    reveal(paths) {
      const list = Array.isArray(paths) ? paths : [paths];
      return post({ op: 'reveal', paths: list.map(String) });
    },
    openFile(options) {
      const filters = (options && Array.isArray(options.filters)) ? options.filters : [];
      return post({
        op: 'open_file',
        filters: filters.map((f) => ({
          name: String(f && f.name),
          extensions: Array.isArray(f && f.extensions) ? f.extensions.map(String) : [],
        })),
      });
    },
    paths() {
      return post({ op: 'paths' });
    },
    notifications: Object.freeze({
      async isPermissionGranted() {
        return typeof Notification !== 'undefined' && Notification.permission === 'granted';
      },
      // The shell grants the page's notifications up front; WebKit would still
      // refuse a request made outside a user gesture, so none is made then.
      async requestPermission() {
        if (typeof Notification === 'undefined') return 'denied';
        if (Notification.permission !== 'default') return Notification.permission;
        return Notification.requestPermission();
      },
      notify(options) {
        const title = String((options && options.title) || '');
        const body = options && options.body !== undefined ? String(options.body) : undefined;
        new Notification(title, body === undefined ? {} : { body });
      },
    }),
  };
  Object.defineProperty(window, 'quibexShell', { value: Object.freeze(shell), enumerable: true });

  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.composedPath().find((el) => el instanceof Node && el.nodeName.toUpperCase() === 'A');
    if (!link || !link.href || !(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(link.href);
    } catch (_) {
      return;
    }
    if (url.origin === window.location.origin || !external.has(url.protocol)) return;
    e.preventDefault();
    shell.openUrl(url.href).catch(() => {});
  });
})();
