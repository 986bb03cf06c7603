// The entry of captured audio into recognition: segments a lane's 16 kHz blocks under the session
// lock and queues a recognition job for every partial or final utterance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// No samples means the lane's capture failed: the lane status is published instead. Audio whose
// token is not the lane's current token is dropped.
void on_audio_chunk(uint64_t token, size_t lane, std::optional<std::span<const float>> samples);
