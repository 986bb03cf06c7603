// The page bridge that the shell injects at document start into the application's own pages:
// window.pendrel.invoke and window.pendrel.channel, delivery of channel messages, and the drag
// region of the caption page.
#include "platform/linux/shell_bridge.h"

// Pairs calls with replies by number: invoke takes the next number, stores the promise's callbacks
// under it and then posts, and the first reply removes the entry, so a second one for that number
// does nothing. A successful reply is parsed as JSON, while a failed one becomes an Error with the
// plain text. Channel callbacks stay registered as long as the document, and a message for an
// unknown id is dropped. The empty catch on drag commands keeps a refusal from surfacing as an
// unhandled rejection. The ready message goes last, when both native entry points exist.
const char* const BRIDGE_SCRIPT = R"js((() => {
  const handler = window.webkit.messageHandlers.pendrel;
  const post = (message) => handler.postMessage(message);
  const calls = new Map();
  const channels = new Map();
  let lastCall = 0;
  let lastChannel = 0;
  const bridge = Object.freeze({
    invoke(command, args) {
      const call = ++lastCall;
      return new Promise((resolve, reject) => {
        calls.set(call, { resolve, reject });
        post({ kind: "invoke", call, command: String(command), args: args === undefined ? {} : args });
      });
    },
    channel(onMessage) {
      const id = ++lastChannel;
      channels.set(id, onMessage);
      return "pendrel-channel:" + id;
    },
  });
  Object.defineProperty(window, "pendrel", { value: bridge });
  // Replies come the same way as channel messages, so the page sees both in the order in which
  // the native side sent them.
  Object.defineProperty(window, "__pendrelReply", {
    value: (call, failed, body) => {
      const pending = calls.get(call);
      if (!pending) return;
      calls.delete(call);
      if (failed) pending.reject(new Error(body));
      else pending.resolve(JSON.parse(body));
    },
  });
  Object.defineProperty(window, "__pendrelDeliver", {
    value: (id, body) => {
      const onMessage = channels.get(id);
      if (onMessage) onMessage(JSON.parse(body));
    },
  });
  document.addEventListener("mousedown", (event) => {
    const region = event.target instanceof Element && event.target.closest("[data-pendrel-drag-region]");
    if (event.button !== 0 || !region) return;
    const command = event.detail === 2 ? "window.toggle_maximize" : "window.start_drag";
    bridge.invoke(command).catch(() => {});
  });
  post({ kind: "ready" });
})();)js";
