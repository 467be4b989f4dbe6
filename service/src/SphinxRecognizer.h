#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lectaro::svc {

// Offline English speech recognition with the pocketsphinx model in one folder (its acoustic
// model "en-us", language model "en-us.lm.bin" and dictionary "cmudict-en-us.dict"). A small
// pool of decoders serves the requests; each decoder is loaded on first need and decodes one
// request at a time. Every request starts from the decoder's state right after loading, so what
// one request heard never changes the words of the next.
//
// Long recordings may take `decoders` of them at once; one more is kept for short ones, so a
// short clip never waits behind long ones. Requests that wait are served by the earliest moment
// they would be done if decoded at once (arrival plus length): short clips go first, and a long
// one that waits is not passed for ever. Nobody waits longer than the limit given.
class SphinxRecognizer {
public:
    SphinxRecognizer(std::string modelDir, int decoders);
    ~SphinxRecognizer();
    SphinxRecognizer(const SphinxRecognizer&) = delete;
    SphinxRecognizer& operator=(const SphinxRecognizer&) = delete;

    // Language codes the model covers, comma-separated for messages.
    static std::string_view languages() { return "en"; }
    // Whether a request's language (e.g. "en", "en-US", "" for the default) has a model.
    static bool supports(std::string_view language);

    // Loads one decoder now if none is loaded yet; false with *error when the model is missing
    // (or the recognizer was aborted meanwhile).
    bool preload(std::string* error);

    struct Result {
        bool ok = false;
        std::string text;  // lower-case words
        std::string error; // when !ok
        bool busy = false; // no decoder came free in time
    };
    // Recordings up to this many samples (10 s) count as short.
    static constexpr std::size_t kShortClipSamples = 10 * 16000;

    // Decodes 16 kHz mono 16-bit little-endian PCM as one utterance. Waits at most maxWait for a
    // decoder (then fails with busy set) and gives up, waiting or decoding, once `gone` says
    // the request's client has left.
    Result recognize(const char* pcm, std::size_t sampleCount, std::chrono::milliseconds maxWait,
                     const std::function<bool()>& gone);
    // Ends every running and waiting recognition at once (they fail); used when the service stops.
    void abort();

private:
    struct Decoder;
    struct Pool;
    struct Waiter;
    // A free decoder (having one more loaded when the pool is not full), or null with *error.
    Decoder* acquire(std::size_t sampleCount, std::chrono::milliseconds maxWait, const std::function<bool()>& gone,
                     Result* failure);
    // Decodes the recording as one utterance on a decoder held; *discard when it cannot be used
    // again.
    Result decode(Decoder* d, const char* pcm, std::size_t sampleCount, const std::function<bool()>& gone,
                  bool* discard);
    // Returns a decoder to the pool, or drops it (discard) when it cannot be used again.
    void giveBack(Decoder* decoder, bool longClip, bool discard);

    // Shared with the threads that load decoders: a model takes seconds to load and cannot be
    // interrupted, so a stop does not wait for them; they finish on their own.
    std::shared_ptr<Pool> m_pool;
};

} // namespace lectaro::svc
