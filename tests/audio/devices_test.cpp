/*
 * Checks the JSON text that list_audio_devices_on makes from a scripted FakeAudioLayer. Each test
 * fills in the fake's endpoints and defaults, asks for the list, and compares either the whole
 * string, where key order and escaping count, or the parsed values. No stream is built here, so
 * the callbacks and waits of the fake play no part.
 */
#include "audio/devices.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/audio/fake_audio_layer.h"

namespace {

TEST(DeviceListTest, ListsInputsInOrderWithSortedKeysAndTheDefaultOutput) {
  FakeAudioLayer layer;
  // The output endpoint stands first yet must not show up among the inputs, and the quotes in the
  // last name must come out escaped.
  layer.endpoint_list = {output_endpoint("speakers", "Speakers"), input_endpoint("mic", "Mic"),
                         input_endpoint("usb", "USB \"Pro\" Mic")};
  layer.default_input = "usb";
  layer.default_output = "speakers";
  EXPECT_EQ(list_audio_devices_on(layer),
            R"({"inputs":[{"name":"Mic","primary":false,"uid":"pulse:mic"},)"
            R"({"name":"USB \"Pro\" Mic","primary":true,"uid":"pulse:usb"}],)"
            R"("output":"pulse:speakers"})");
}

TEST(DeviceListTest, WhatCannotBeReadShortensTheListOrLeavesOutputNull) {
  struct Case {
    std::string what;
    std::function<void(FakeAudioLayer&)> script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no inputs at all", [](FakeAudioLayer& l) { l.endpoint_list.resize(1); },
       R"({"inputs":[],"output":"pulse:speakers"})"},
      {"no default output", [](FakeAudioLayer& l) { l.default_output.reset(); },
       R"({"inputs":[{"name":"Mic","primary":true,"uid":"pulse:mic"}],"output":null})"},
      {"no default input", [](FakeAudioLayer& l) { l.default_input.reset(); },
       R"({"inputs":[{"name":"Mic","primary":false,"uid":"pulse:mic"}],"output":"pulse:speakers"})"},
      {"the default input is not active", [](FakeAudioLayer& l) { l.default_input = "gone"; },
       R"({"inputs":[{"name":"Mic","primary":false,"uid":"pulse:mic"}],"output":"pulse:speakers"})"},
      {"enumeration fails", [](FakeAudioLayer& l) { l.enumeration_fails = true; },
       R"({"inputs":[],"output":"pulse:speakers"})"},
      {"unreadable identifier and name",
       [](FakeAudioLayer& l) {
         // Without an identifier there is no uid to give and without a name nothing to show, so
         // either gap leaves the endpoint out.
         l.endpoint_list.push_back(AudioEndpoint{std::nullopt, AudioDirection::Input, "Nameless"});
         l.endpoint_list.push_back(AudioEndpoint{"noname", AudioDirection::Input, std::nullopt});
       },
       R"({"inputs":[{"name":"Mic","primary":true,"uid":"pulse:mic"}],"output":"pulse:speakers"})"},
  };
  for (const auto& c : cases) {
    FakeAudioLayer layer;
    layer.endpoint_list = {output_endpoint("speakers", "Speakers"), input_endpoint("mic", "Mic")};
    layer.default_input = "mic";
    layer.default_output = "speakers";
    // The script runs after the common setup because it takes away or replaces parts of it:
    // resize(1), for instance, keeps the speakers and drops the microphone.
    c.script(layer);
    EXPECT_EQ(list_audio_devices_on(layer), c.expected) << c.what;
  }
}

TEST(DeviceListTest, SameNamesAreToldApartByUidAndPrimaryComparesIdentifiers) {
  FakeAudioLayer layer;
  // The third endpoint has the others' name as its identifier. If primary were decided by the
  // default's name, "Headset", the first entry would be marked as well as the second.
  layer.endpoint_list = {input_endpoint("a", "Headset"), input_endpoint("b", "Headset"),
                         input_endpoint("Headset", "a")};
  layer.default_input = "b";
  auto list = nlohmann::json::parse(list_audio_devices_on(layer));
  ASSERT_EQ(list["inputs"].size(), 3u);
  EXPECT_EQ(list["inputs"][0],
            (nlohmann::json{{"name", "Headset"}, {"primary", false}, {"uid", "pulse:a"}}));
  EXPECT_EQ(list["inputs"][1],
            (nlohmann::json{{"name", "Headset"}, {"primary", true}, {"uid", "pulse:b"}}));
  EXPECT_EQ(list["inputs"][2]["primary"], false);
  EXPECT_TRUE(list["output"].is_null());
}

TEST(DeviceListTest, NamesStayUtf8AndInvalidBytesDoNotBreakTheList) {
  FakeAudioLayer layer;
  // The byte 0xff cannot occur in UTF-8, and a strict nlohmann dump throws on it. The test asks
  // that the entry survives, not how its name is written.
  layer.endpoint_list = {input_endpoint("zh", "麦克风"), input_endpoint("bad", "Mic \xff")};
  auto text = list_audio_devices_on(layer);
  EXPECT_NE(text.find("\"name\":\"麦克风\""), std::string::npos);
  EXPECT_NE(text.find("\"uid\":\"pulse:bad\""), std::string::npos);
}

}  // namespace
