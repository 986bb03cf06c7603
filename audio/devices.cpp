/*
 * Turns one survey of the audio layer into the JSON device list. list_audio_devices_on keeps the
 * input endpoints, describe_device drops those without an identifier or a name, and device_uid
 * builds the "host:identifier" form that parse_device_uid takes apart when capture starts. Without
 * readable endpoints, "inputs" is an empty array.
 */
#include "audio/devices.h"

#include <nlohmann/json.hpp>

std::string device_uid(const std::string& endpoint_id) {
  return std::string(AUDIO_UID_HOST) + ":" + endpoint_id;
}

std::optional<InputDevice> describe_device(const AudioEndpoint& endpoint,
                                           const std::optional<std::string>& default_input_id) {
  if (!endpoint.id || !endpoint.name) return std::nullopt;
  // The identifier is known to be present here, so when there is no default input the comparison
  // is false and no device is marked primary.
  return InputDevice{*endpoint.name, default_input_id == endpoint.id, device_uid(*endpoint.id)};
}

std::string list_audio_devices_on(AudioLayer& layer) {
  auto survey = layer.survey();
  auto inputs = nlohmann::json::array();
  if (survey.endpoints) {
    for (const auto& endpoint : *survey.endpoints) {
      if (endpoint.direction != AudioDirection::Input) continue;
      if (auto device = describe_device(endpoint, survey.default_input)) {
        inputs.push_back(
            {{"name", device->name}, {"primary", device->primary}, {"uid", device->uid}});
      }
    }
  }
  nlohmann::json list = {{"inputs", std::move(inputs)}, {"output", nullptr}};
  if (survey.default_output) list["output"] = device_uid(*survey.default_output);
  // A name that is not valid UTF-8 must not make the list fail; it is repaired instead.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string list_audio_devices() { return list_audio_devices_on(platform_audio_layer()); }
