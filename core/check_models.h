// The offline self-test behind "--check-models": loads the recogniser and the English-to-Chinese
// translator from the "models" folder beside the executable, translates one fixed sentence
// and requires the Chinese name of London in the result. Needs no network, starts no window.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

constexpr const char* CHECK_MODELS_FOLDER = "models";
constexpr const char* CHECK_SENTENCE = "The train to London leaves tomorrow morning.";
constexpr const char* CHECK_REQUIRED_WORD = "\xe4\xbc\xa6\xe6\x95\xa6";  // 伦敦

// The translation of the check sentence with the models in the folder, or the first failure
// met in the order: recogniser, translator, translation, the required word.
Result<std::string> check_models_in(const std::filesystem::path& models_folder);

// Writes "Offline models ready: " and the translation to standard output and returns 0, or
// writes the error to standard error and returns 1.
int check_models();
