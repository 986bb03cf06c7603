// e2e_translator_fixture FOLDER
//   Writes a dictionary translation model that turns the fixture recogniser's line
//   "Hello 你好" into "你好世界".
#include <cstdio>

#include "tools/onnx_fixture/onnx_fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: e2e_translator_fixture FOLDER\n");
    return 2;
  }
  Status written = write_fixture_model(
      argv[1],
      dictionary_fixture({{"\xe2\x96\x81Hello", "\xe4\xbd\xa0\xe5\xa5\xbd"},
                          {"\xe2\x96\x81\xe4\xbd\xa0\xe5\xa5\xbd", "\xe4\xb8\x96\xe7\x95\x8c"}}));
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
