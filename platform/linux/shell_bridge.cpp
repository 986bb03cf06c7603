// The page bridge that the shell injects at document start into the application's own pages:
// window.pendrel.invoke and window.pendrel.channel, delivery of channel messages, and the drag
// region of the caption page.
#include "platform/linux/shell_bridge.h"

const char* const BRIDGE_SCRIPT = R"js((() => {
  const handler = window.webkit.messageHandlers.pendrel;
  const post = (message) => handler.postMessage(message);
  const channels = new Map();
  let lastChannel = 0;
  const bridge = Object.freeze({
    invoke(command, args) {
      return post({ kind: "invoke", command: String(command), args: args === undefined ? {} : args });
    },
    channel(onMessage) {
      const id = ++lastChannel;
      channels.set(id, onMessage);
      return "pendrel-channel:" + id;
    },
  });
  Object.defineProperty(window, "pendrel", { value: bridge });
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
    post({ kind: "invoke", command, args: {} }).catch(() => {});
  });
  post({ kind: "ready" });
})();)js";
