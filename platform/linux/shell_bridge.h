// The script behind window.pendrel. Pages post {kind: "ready"} once per document and
// {kind: "invoke", call, command, args} per call, numbering the calls of a document; channel
// references read "pendrel-channel:<n>". The shell answers a call with
// window.__pendrelReply(call, failed, text), text being the JSON reply or the error text, and
// delivers a channel's message with window.__pendrelDeliver(n, jsonText).
#pragma once

extern const char* const BRIDGE_SCRIPT;
