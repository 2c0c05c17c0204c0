// Nuv Tools bridge, content script: runs in every https frame from document
// start. It takes a page's request posted to its own window by its own
// origin, hands it to the background script, and posts the answer back to
// this document alone. It adds nothing to the page's DOM or globals.
(() => {
  "use strict";
  const api = globalThis.browser ?? globalThis.chrome;
  const pageOrigin = location.origin;
  // Names this document; answers for any other document are dropped.
  const documentToken = crypto.randomUUID();

  const isPlainObject = (value) =>
    value !== null && typeof value === "object" && !Array.isArray(value) &&
    Object.prototype.toString.call(value) === "[object Object]";

  window.addEventListener("message", (event) => {
    if (event.source !== window || event.origin !== pageOrigin) return;
    const data = event.data;
    if (!isPlainObject(data) || data.nuvToolsBridge !== "request" || typeof data.name !== "string") return;
    let userInfo;
    if (data.userInfo !== undefined) {
      if (!isPlainObject(data.userInfo)) return;
      try {
        userInfo = JSON.parse(JSON.stringify(data.userInfo));
      } catch {
        return;
      }
    }
    try {
      const sent = api.runtime.sendMessage({ kind: "page", token: documentToken, name: data.name, userInfo });
      if (sent && typeof sent.catch === "function") sent.catch(() => {});
    } catch {
      // The extension was reloaded or removed: the page gets nothing.
    }
  });

  api.runtime.onMessage.addListener((message, sender) => {
    if (sender.id !== api.runtime.id || sender.tab) return;
    if (!isPlainObject(message) || message.kind !== "answer" || message.token !== documentToken) return;
    if (typeof message.name !== "string" || typeof message.detail !== "string") return;
    window.postMessage(
      { nuvToolsBridge: "response", name: message.name, userInfo: { detail: message.detail } }, pageOrigin);
  });
})();
