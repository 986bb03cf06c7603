// The device list behind "inputs": the input endpoints with their names and uids, which one is
// the default, and the uid of the default output. Every call asks the audio layer afresh.
#pragma once

#include <optional>
#include <string>

#include "platform/audio_layer.h"

struct InputDevice {
  std::string name;
  bool primary = false;
  std::string uid;
};

// Compact JSON with sorted keys: {"inputs":[{"name","primary","uid"},...],"output":uid|null}.
// Never fails: what cannot be read shortens the list or leaves "output" null.
std::string list_audio_devices();
std::string list_audio_devices_on(AudioLayer& layer);

// None when the endpoint's identifier or name cannot be read.
std::optional<InputDevice> describe_device(const AudioEndpoint& endpoint,
                                           const std::optional<std::string>& default_input_id);

// The platform's host, a colon and the endpoint identifier.
std::string device_uid(const std::string& endpoint_id);
