/*
 * Loads both models, translates the fixed sentence and turns the outcome into one printed line and
 * an exit code. Each step runs only if the one before it succeeded, so the error printed is the
 * first one met.
 */
#include "core/check_models.h"

#include <cstdio>
#include <system_error>

#include "recognition/recogniser.h"
#include "translation/translator.h"

Result<std::string> check_models_in(const std::filesystem::path& models_folder) {
  // Held to the end, though nothing is recognised with it.
  Result<Recogniser> recogniser = load_recogniser(models_folder);
  if (!recogniser) return Error{recogniser.error()};
  Result<Translator> translator = translator_new(models_folder, models_folder);
  if (!translator) return Error{translator.error()};
  Result<std::string> translation = translate(*translator, CHECK_SENTENCE);
  if (!translation) return translation;
  if (translation->find(CHECK_REQUIRED_WORD) == std::string::npos) {
    return Error{"Unexpected translation: " + *translation};
  }
  return translation;
}

int check_models() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // When the link can't be read the path is empty, and joining the folder name to it would look
  // for "models" in the working directory. The error is reported instead.
  Result<std::string> checked =
      error ? Result<std::string>(Error{error.message()})
            : check_models_in(executable.parent_path() / CHECK_MODELS_FOLDER);
  if (!checked) {
    std::fprintf(stderr, "%s\n", checked.error().c_str());
    std::fflush(stderr);
    return 1;
  }
  std::printf("Offline models ready: %s\n", checked->c_str());
  std::fflush(stdout);
  return 0;
}
