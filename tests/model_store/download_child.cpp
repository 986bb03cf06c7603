// A program that downloads the fixture model into a model folder and nothing else, for tests
// that kill a program in the middle of a download: download_child MODELS_DIR FIRST_BASE HUB_BASE.
#include <iostream>

#include "model_store/download.h"
#include "tests/model_store/support.h"

namespace {

struct DiscardingChannel : MessageChannel {
  Status send(std::string) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: download_child MODELS_DIR FIRST_BASE HUB_BASE\n";
    return 2;
  }
  const FixtureModel model;
  const std::vector<std::string> sources{argv[2], argv[3]};
  Status result =
      run_download(argv[1], std::make_shared<DiscardingChannel>(), model.files, sources);
  if (!result) std::cerr << result.error() << "\n";
  return result ? 0 : 1;
}
