// The check of a Whisper model file in ggml format before whisper.cpp loads it. whisper.cpp's
// loader trusts every number in the file: sizes it allocates, counts it multiplies, dimensions
// it writes into a fixed array. One pass over the header, the mel filters, the vocabulary and
// every tensor record, seeking over the data, finds what would mislead it.
#pragma once

#include <cstdint>
#include <istream>

#include "core/result.h"

// The number of bytes that make up the model (all of the file), or what is wrong with it. Reads
// from the start of the stream; allocates nothing that the file's numbers size.
Result<uint64_t> check_whisper_model(std::istream& file);
