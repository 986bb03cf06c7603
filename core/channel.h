// A message channel to a page, created by the page and handed in through a command's
// arguments. The shell delivers the bodies in the order they were sent.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"

class MessageChannel {
 public:
  virtual ~MessageChannel() = default;
  // Sends one JSON body; it never waits for the page.
  virtual Status send(std::string json_body) = 0;
};

using ChannelHandle = std::shared_ptr<MessageChannel>;
