#pragma once

#include "Precision.h"
#include "SafeTensors.h"
#include "WhisperConfig.h"

#include <atomic>
#include <memory>
#include <vector>

namespace lectaro::whisper {

struct Linear {
    const float* w = nullptr; // [out × in], none when the weights are held in bfloat16
    const float* b = nullptr; // [out] or none
    int in = 0, out = 0;
    const uint16_t* wb = nullptr; // [out × in] in bfloat16
};

struct Norm {
    const float* gamma = nullptr;
    const float* beta = nullptr;
};

struct Attention {
    Linear q, k, v, o;
};

struct EncoderLayer {
    Norm attnNorm, ffnNorm;
    Attention attn;
    Linear fc1, fc2;
};

struct DecoderLayer {
    Norm selfNorm, crossNorm, ffnNorm;
    Attention self, cross;
    Linear fc1, fc2;
};

// What one decode keeps for itself: the self-attention keys and values of every beam, the
// cross-attention keys and values of its audio, and scratch buffers. The weights stay in the network.
struct DecoderState {
    int beams = 1;
    int capacity = 0;                // positions
    int length = 0;                  // positions filled in every beam
    int frames = 0;                  // encoder frames of the audio
    std::vector<float> selfK, selfV; // [layer][beam][capacity][d]
    // [layer][frames][d], shared by the copies a decode makes of its state for each pass.
    std::shared_ptr<const std::vector<float>> crossK, crossV;
    std::vector<float> x, h, q, k, v, att, ffn, scores, scratch;
};

// The network's weights, loaded once and only read afterwards, so any number of threads may run
// encodes and decodes on it at once.
class WhisperNetwork {
public:
    // The products over weights in the given precision: in bfloat16, the encoder's and the
    // decoder's alike (and the output projection); the attention over the activations, the norms
    // and the embedding's lookups stay in single precision.
    WhisperNetwork(const WhisperConfig& config, const std::string& safetensorsPath,
                   Precision precision = Precision::F32);

    const WhisperConfig& config() const { return cfg_; }
    Precision precision() const { return precision_; }

    // mel: [nMels × stride] (mel-major), of which the first `frames` columns (even, at most twice the
    // encoder's positions) are used. Returns [frames/2 × d].
    // Empty when `abort` is raised (checked between layers).
    std::vector<float> encode(const float* mel, int stride, int frames, const std::atomic<bool>* abort = nullptr) const;

    // A fresh state for up to maxBeams sequences (one to begin with) over the given encoder output,
    // with room for `positions` tokens each (0: all the decoder has).
    void start(DecoderState& s, const std::vector<float>& encoded, int frames, int maxBeams, int positions = 0) const;
    // Feeds n new tokens to each of the state's beams (tokens: [beam][n]) and writes the logits of
    // the rows asked for (indices among the n) into logits: [beam][rows][vocab].
    void step(DecoderState& s, const int* tokens, int n, const std::vector<int>& rows,
              std::vector<float>& logits) const;
    // Makes `beams` copies of beam 0 (after the shared prefix).
    void widen(DecoderState& s, int beams) const;
    // Beam b continues the sequence of parents[b].
    void reorder(DecoderState& s, const std::vector<int>& parents) const;

private:
    Linear loadLinear(const std::string& name, int in, int out, bool bias);
    Norm loadNorm(const std::string& name, int dim);
    Attention loadAttention(const std::string& name, int d);
    const float* weight(const std::string& name, const std::vector<int64_t>& shape);
    // Converts the layer's weights to bfloat16 and lets the single-precision ones go.
    void holdInBf16(Linear& l, const std::string& name);

    WhisperConfig cfg_;
    std::unique_ptr<SafeTensorsFile> file_;
    Precision precision_;
    std::vector<std::vector<float>> owned_; // tensors widened from F16 or copied for alignment
    std::vector<std::vector<uint16_t>> bf16_;
    Linear conv1_, conv2_; // as products over the unrolled input: [d × (channels·3)]
    const float* encPos_ = nullptr;
    std::vector<EncoderLayer> enc_;
    Norm encNorm_;
    const float* embed_ = nullptr;   // [vocab × d]
    const float* outProj_ = nullptr; // the embedding itself in the published models
    const uint16_t* outProjB_ = nullptr;
    const float* decPos_ = nullptr;
    std::vector<DecoderLayer> dec_;
    Norm decNorm_;
};

} // namespace lectaro::whisper
