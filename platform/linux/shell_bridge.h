// The script behind window.pendrel. Pages post {kind: "ready"} once per document and
// {kind: "invoke", command, args} per call; channel references read "pendrel-channel:<n>", and
// the shell delivers a channel's message with window.__pendrelDeliver(n, jsonText).
#pragma once

extern const char* const BRIDGE_SCRIPT;
