// onnx_fixture FOLDER london|latin
//   Writes a fixture translation model for the self-test's sentence into FOLDER: "london"
//   translates London as "伦敦", "latin" leaves it in Latin letters.
#include <cstdio>
#include <string>

#include "tools/onnx_fixture/onnx_fixture.h"

int main(int argc, char** argv) {
  const std::string kind = argc == 3 ? argv[2] : "";
  if (kind != "london" && kind != "latin") {
    std::fprintf(stderr, "usage: onnx_fixture FOLDER london|latin\n");
    return 2;
  }
  const char* london = kind == "london" ? "\xe4\xbc\xa6\xe6\x95\xa6" : "\xe2\x96\x81London";
  Status written = write_fixture_model(argv[1], check_sentence_fixture(london));
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
