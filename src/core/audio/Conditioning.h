#pragma once

#include "core/audio/AudioConstants.h"
#include "core/audio/ChunkWorker.h"
#include "core/config/Constants.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lectaro::audio {

// Turning a chunk's raw interleaved 16-bit samples into what transcription receives: mono mix-down
// (32-bit float mean of each frame), linear resampling to 16 kHz, an 80 Hz moving-average high-pass,
// normalisation to a peak of 32000 and truncation to 16-bit samples in a mono 16 kHz WAV file.
//
// The single steps are exposed for tests and take the samples in 64-bit floats; conditionSamples
// and conditionChunk run them fused in one pass each and give exactly the same samples.

// Mean of each frame's samples, rounded to 32-bit float as the mix-down defines it.
std::vector<double> mixDown(const int16_t* interleaved, std::size_t frames, int channels);

// Linear interpolation onto trunc(n * targetRate / sourceRate) positions spread evenly from the
// first to the last input sample. Returns `x` unchanged when the rates are equal.
std::vector<double> resampleLinear(const std::vector<double>& x, int sourceRate, int targetRate);

// Subtracts the moving average of the last max(3, sampleRate / cutoff) samples (for the first
// window - 1 samples, the mean of the first window). Inputs shorter than the window come back
// unchanged: the filter is not defined for them.
std::vector<double> highPass(std::vector<double> x, int cutoff = HIGH_PASS_CUTOFF,
                             int sampleRate = config::TARGET_SAMPLE_RATE);

// Scales so that the largest magnitude becomes NORMALISED_PEAK (nothing when all are 0), clips to
// the 16-bit range and truncates toward zero.
std::vector<int16_t> normaliseToPcm(const std::vector<double>& y);

// Output sample count for `frames` input frames at `rate` (the resampler's m).
std::size_t conditionedLength(std::size_t frames, int rate);

// The whole conditioning on contiguous interleaved samples; 16 kHz mono 16-bit samples. Chunks
// shorter than the high-pass window after resampling pass unfiltered (still normalised).
std::vector<int16_t> conditionSamples(const int16_t* interleaved, std::size_t frames, int channels, int rate);

// The whole conditioning, packed as a mono 16 kHz 16-bit PCM WAV file.
QByteArray conditionChunk(const int16_t* interleaved, std::size_t frames, int channels, int rate);
// Same for a chunk's blocks as read from the stream (little-endian bytes, whole frames each).
QByteArray conditionChunk(const std::vector<QByteArray>& blocks, int channels, int rate);

// A finished chunk as the worker hands it on: conditioned, with its submit flag and its timing,
// emitted as its last block arrived at `lastBlockArrival` (wall clock).
AudioChunk conditionedChunk(const std::vector<QByteArray>& blocks, int channels, int rate, bool submit,
                            const QDateTime& lastBlockArrival);

} // namespace lectaro::audio
