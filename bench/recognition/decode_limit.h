// Bounds a benchmark's decoding: random weights never choose the end token by themselves.
#pragma once

#include <whisper.h>

// A logits filter: leaves only the end token once the int that `limit` points to of tokens was
// decoded.
void end_after_tokens(whisper_context* context, whisper_state*, const whisper_token_data*,
                      int n_tokens, float* logits, void* limit);
