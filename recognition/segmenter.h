// Utterance segmentation: an energy gate on 20 ms frames that cuts a lane's 16 kHz audio into
// growing partial chunks and one final chunk per utterance, and the bounded job queue that
// carries them to the recognition worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

constexpr size_t FRAME_SAMPLES = 320;
constexpr float SPEECH_ENERGY_THRESHOLD = 9e-6f;
constexpr uint64_t END_SILENCE_SAMPLES = 8000;
constexpr uint64_t MIN_SPEECH_SAMPLES = 2000;
constexpr size_t PRE_ROLL_SAMPLES = 3200;
constexpr uint64_t FIRST_PARTIAL_SAMPLES = 14400;
constexpr uint64_t PARTIAL_INTERVAL_SAMPLES = 19200;
constexpr uint64_t MAX_UTTERANCE_SAMPLES = 112000;
constexpr size_t MAX_QUEUED_JOBS = 8;

struct UtteranceSegmenter {
  std::vector<float> pending;  // fewer than one frame between calls
  std::vector<float> segment;  // pre-roll and every frame of the current utterance
  uint64_t silence_run = 0;
  uint64_t voiced = 0;
  uint64_t utterance = 0;
  uint64_t last_emit_len = 0;
};

struct UtteranceChunk {
  std::vector<float> samples;
  uint64_t utterance = 0;
  bool final = false;
};

struct CaptionJob {
  size_t lane = 0;
  std::vector<float> samples;
  uint64_t utterance = 0;
  bool final = false;
};

using JobQueue = std::deque<CaptionJob>;

// Mean square of one frame, summed in sample order in single precision.
float frame_energy(const float* frame);

std::vector<UtteranceChunk> feed_segmenter(UtteranceSegmenter& segmenter,
                                           std::span<const float> samples);

// Back to the state of a new lane: buffers released, utterance numbering restarts at 0.
void reset_segmenter(UtteranceSegmenter& segmenter);

// After a language change: buffers released and the utterance number advanced, so later rows
// never reuse an earlier row's id.
void advance_segmenter(UtteranceSegmenter& segmenter);

void supersede_jobs(JobQueue& jobs, size_t lane, uint64_t utterance);
void drop_lane_jobs(JobQueue& jobs, size_t lane);
