// Nuv Tools bridge, background script: keeps one port to the native host,
// sends it the page messages of its own content script with the sending
// frame's address as the browser reports it, and returns each answer to the
// document that asked.
"use strict";
if (typeof NUV_NATIVE_HOST === "undefined" && typeof importScripts === "function") importScripts("config.js");

const api = globalThis.browser ?? globalThis.chrome;
const MAXIMUM_FRAME_BYTES = 1024 * 1024;
let port = null;
let nextId = 1;
// Frame id -> where its answer goes.
const pending = new Map();

function nativePort() {
  if (port) return port;
  const opened = api.runtime.connectNative(NUV_NATIVE_HOST);
  opened.onMessage.addListener(answerFromHost);
  opened.onDisconnect.addListener(() => {
    // Requests under way get nothing, as when the host process ends; the
    // next message opens a new port.
    if (port === opened) port = null;
    pending.clear();
    void api.runtime.lastError;
  });
  port = opened;
  return port;
}

function send(frame) {
  try {
    nativePort().postMessage(frame);
    return true;
  } catch {
    port = null;
    return false;
  }
}

function answerFromHost(frame) {
  if (frame === null || typeof frame !== "object" || !Number.isInteger(frame.id)) return;
  const target = pending.get(frame.id);
  if (!target) return;
  pending.delete(frame.id);
  const reply = frame.reply;
  if (reply === null || typeof reply !== "object" || typeof reply.name !== "string") return;
  const detail = reply.userInfo && typeof reply.userInfo.detail === "string" ? reply.userInfo.detail : undefined;
  if (detail === undefined) return;
  const options = { frameId: target.frameId };
  if (typeof target.documentId === "string") options.documentId = target.documentId;
  try {
    const sent = api.tabs.sendMessage(target.tabId, { kind: "answer", token: target.token, name: reply.name, detail },
                                      options);
    if (sent && typeof sent.catch === "function") sent.catch(() => {});
  } catch {
    // The document is gone.
  }
}

api.runtime.onMessage.addListener((message, sender) => {
  // Only this extension's own content script in a tab speaks here.
  if (sender.id !== api.runtime.id || !sender.tab || typeof sender.frameId !== "number") return;
  if (message === null || typeof message !== "object" || message.kind !== "page") return;
  if (typeof message.name !== "string" || typeof message.token !== "string") return;
  // The sending frame's own address, never the tab's and never the page's word.
  const location = typeof sender.origin === "string" ? sender.origin : sender.url;
  if (typeof location !== "string") return;
  const id = nextId++;
  const frame = { id, command: "message", name: message.name, location, userInfo: message.userInfo ?? {} };
  if (new TextEncoder().encode(JSON.stringify(frame)).length > MAXIMUM_FRAME_BYTES) return;
  pending.set(id, { tabId: sender.tab.id, frameId: sender.frameId, documentId: sender.documentId,
                    token: message.token });
  if (!send(frame)) pending.delete(id);
});

api.action.onClicked.addListener(() => {
  send({ id: nextId++, command: "toolbarItemClicked" });
});
