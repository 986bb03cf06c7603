/*
 * Masks logits so that decoding must end at a token limit.
 */
#include "bench/recognition/decode_limit.h"

#include <cmath>

void end_after_tokens(whisper_context* context, whisper_state*, const whisper_token_data*,
                      int n_tokens, float* logits, void* limit) {
  // With a limit of 1, a call at 0 tokens changes nothing; at 1 it masks.
  if (n_tokens < *static_cast<const int*>(limit)) return;
  const int eot = whisper_token_eot(context);
  for (int i = 0; i < whisper_n_vocab(context); ++i) {
    if (i != eot) logits[i] = -INFINITY;
  }
}
