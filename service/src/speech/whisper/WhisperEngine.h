#pragma once

// Whisper speech recognition on the CPU, from the model's own files (config.json,
// generation_config.json, model.safetensors). One WhisperModel holds the weights and is shared by
// any number of concurrent decodes; each decode keeps its caches to itself.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Precision.h"
#include "SafeTensors.h" // ModelError

namespace lectaro::whisper {

struct WhisperConfig;
class WhisperNetwork;

struct DecodeOptions {
    // 1: greedy at temperature 0; more: beam search with that many beams.
    int beamSize = 5;
    // Retry at rising temperatures (0.2 ... 1.0, sampling) when a pass looks like a failure: an
    // average log-probability below -1 or text that compresses more than 2.4 times.
    bool temperatureFallback = true;
    // Encode only as much audio as the clip holds (plus a margin) rather than a full 30 s window.
    bool shortClipEncoder = false;
    // The padding the short-clip encoder sees after the clip. Less than about 5 s makes tiny loop or
    // drop words on clips of a few seconds (bench_whisper --margin).
    double shortClipMarginSeconds = 5.0;
    // Turns token ids into text, for the compression ratio; without it the ratio is taken over the
    // ids' bytes.
    std::function<std::string(const std::vector<int>&)> detokenize;
    // The most text tokens a pass writes (0: as many as the model allows); a pass over a short
    // clip that runs on far longer than speech could is a loop.
    int maxTokens = 0;
    // Set from another thread to stop the decode between steps.
    const std::atomic<bool>* abort = nullptr;
    // Seed of the sampling passes of the fallback, so a decode can be repeated.
    uint64_t seed = 0x5eed;
    // Lecture terms to favour during beam search, each as the token ids that spell it (give a term
    // both with and without its leading space). A beam gains biasWeight per token while it follows
    // one of them and loses what it gained when the match breaks off before the term's end; the
    // log-probabilities reported stay the model's own.
    // 2 measured best for base on the benchmark's lecture sentences with their slides' terms, on
    // every voice (README, lecture terms in the beam search); 3 pulls other words towards the terms.
    std::vector<std::vector<int>> biasTerms;
    double biasWeight = 2.0;
};

struct DecodeResult {
    std::vector<int> tokens; // the text's ids, without the start sequence or end of text
    double avgLogProb = 0;
    double noSpeechProb = 0;
    double compressionRatio = 0;
    double temperature = 0; // of the pass kept
    bool fellBack = false;  // a pass above temperature 0 was needed (when every one failed, the
                            // likeliest that does not loop is kept, whatever its temperature)
    bool noSpeech = false;  // judged silent: tokens is empty
    bool aborted = false;
};

// One pass of a decode, as the fallback judged it.
struct DecodePass {
    double temperature = 0;
    int tokens = 0; // written; of a sampling pass, by the sample kept
    double avgLogProb = 0;
    double compressionRatio = 0;
    bool loopEnded = false; // ended early: its text already compressed like a loop
};

// Timings of one decode, for the benchmark.
struct DecodeTimings {
    double melSeconds = 0;
    double encoderSeconds = 0;
    double decoderSeconds = 0;
    int passes = 0;
    std::vector<DecodePass> passList; // in the order run
};

class WhisperModel {
public:
    // Loads the model folder (a hub snapshot); throws ModelError naming the file and the fault.
    static std::shared_ptr<const WhisperModel> load(const std::string& folder, Precision precision = Precision::F32);
    ~WhisperModel();

    const WhisperConfig& config() const;
    const WhisperNetwork& network() const;
    // The language token of a code such as "en", "ru", "zh"; -1 when the model has none.
    int languageToken(const std::string& code) const;

    // Transcribes up to 30 s of 16 kHz mono audio. The prompt is the previous text's token ids
    // (newest kept). Throws std::invalid_argument for an unknown language.
    DecodeResult transcribe(std::span<const float> pcm, const std::string& language, const std::vector<int>& prompt,
                            const DecodeOptions& options, DecodeTimings* timings = nullptr) const;
    DecodeResult transcribe(std::span<const int16_t> pcm, const std::string& language, const std::vector<int>& prompt,
                            const DecodeOptions& options, DecodeTimings* timings = nullptr) const;

private:
    WhisperModel();
    std::unique_ptr<WhisperConfig> config_;
    std::unique_ptr<WhisperNetwork> network_;
};

} // namespace lectaro::whisper
