/*
 * Cuts incoming samples into whole frames and gathers them into an utterance, emitting growing
 * copies of it. Until speech is heard, only a short pre-roll is kept. Afterwards, long silence or
 * the maximum length ends the utterance, and the next one starts from an empty segment.
 */
#include "recognition/segmenter.h"

#include <algorithm>

float frame_energy(const float* frame) {
  float sum = 0.0f;
  for (size_t i = 0; i < FRAME_SAMPLES; ++i) sum += frame[i] * frame[i];
  // The divisor has to match FRAME_SAMPLES.
  return sum / 320.0f;
}

namespace {

bool is_speech(const float* frame) {
  // A NaN energy compares false, so it is not speech.
  return frame_energy(frame) > SPEECH_ENERGY_THRESHOLD;
}

void end_utterance(UtteranceSegmenter& s) {
  s.segment.clear();
  s.silence_run = 0;
  s.voiced = 0;
  s.last_emit_len = 0;
  s.utterance += 1;
}

void feed_frame(UtteranceSegmenter& s, const float* frame, std::vector<UtteranceChunk>& out) {
  const bool speech = is_speech(frame);
  const uint64_t previous_len = s.segment.size();
  s.segment.insert(s.segment.end(), frame, frame + FRAME_SAMPLES);
  const uint64_t len = previous_len + FRAME_SAMPLES;

  bool final = false;
  if (speech) {
    s.voiced += FRAME_SAMPLES;
    s.silence_run = 0;
  } else {
    s.silence_run += FRAME_SAMPLES;
    final = s.silence_run >= END_SILENCE_SAMPLES;
  }

  // Silence before any speech can set final, but this branch returns first. The oldest frame is
  // dropped so that at most 3200 samples, ten frames, remain.
  if (s.voiced == 0) {
    if (previous_len > PRE_ROLL_SAMPLES - FRAME_SAMPLES) {
      s.segment.erase(s.segment.begin(), s.segment.begin() + FRAME_SAMPLES);
    }
    return;
  }

  final = final || len >= MAX_UTTERANCE_SAMPLES;
  const uint64_t interval = s.last_emit_len == 0 ? FIRST_PARTIAL_SAMPLES : PARTIAL_INTERVAL_SAMPLES;
  // Seven speech frames (2240 samples) are needed; with six (1920) nothing is emitted, yet a final
  // frame still ends the utterance and uses up its number.
  if (s.voiced >= MIN_SPEECH_SAMPLES) {
    if (final || (speech && len - s.last_emit_len >= interval)) {
      out.push_back(UtteranceChunk{s.segment, s.utterance, final});
      s.last_emit_len = len;
    } else {
      return;
    }
  }
  if (final) end_utterance(s);
}

}  // namespace

std::vector<UtteranceChunk> feed_segmenter(UtteranceSegmenter& s,
                                           std::span<const float> samples) {
  std::vector<UtteranceChunk> out;
  s.pending.insert(s.pending.end(), samples.begin(), samples.end());
  size_t offset = 0;
  for (; offset + FRAME_SAMPLES <= s.pending.size(); offset += FRAME_SAMPLES) {
    feed_frame(s, s.pending.data() + offset, out);
  }
  // The remainder, under one frame, waits for the next call.
  s.pending.erase(s.pending.begin(), s.pending.begin() + offset);
  return out;
}

void reset_segmenter(UtteranceSegmenter& s) { s = UtteranceSegmenter{}; }

void advance_segmenter(UtteranceSegmenter& s) {
  // Read before the reset, which would set it to zero.
  const uint64_t next = s.utterance + 1;
  s = UtteranceSegmenter{};
  s.utterance = next;
}

void supersede_jobs(JobQueue& jobs, size_t lane, uint64_t utterance) {
  std::erase_if(jobs, [&](const CaptionJob& job) {
    return job.lane == lane && job.utterance == utterance;
  });
}

void drop_lane_jobs(JobQueue& jobs, size_t lane) {
  std::erase_if(jobs, [&](const CaptionJob& job) { return job.lane == lane; });
}
