// The whisper.cpp side of one recognition: the full-transcription parameters of a job and the
// run on a recogniser's state. transcribe_chunk is these two steps; benchmarks and tests use them
// apart to vary a parameter or to read the state afterwards.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "recognition/recogniser.h"
#include "whisper.h"

// The parameters for a job of this many samples in the language "en" or "zh", NUL-terminated and
// kept alive by the caller while the parameters are in use.
whisper_full_params transcription_params(size_t sample_count, const char* language);

Result<std::string> run_transcription(Recogniser& recogniser, std::span<const float> samples,
                                      const whisper_full_params& params);
