#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace lectaro::svc {

// Offline English speech recognition with the pocketsphinx model in one folder (its acoustic
// model "en-us", language model "en-us.lm.bin" and dictionary "cmudict-en-us.dict"). A small
// pool of decoders (one per core by default) serves the requests; each decoder is loaded on
// first need and decodes one request at a time. Every request starts from the decoder's state
// right after loading, so what one request heard never changes the words of the next.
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
    };
    // Decodes 16 kHz mono 16-bit little-endian PCM as one utterance; waits for a free decoder.
    Result recognize(const char* pcm, std::size_t sampleCount);
    // Ends every running and waiting recognition at once (they fail); used when the service stops.
    void abort();

private:
    struct Decoder;
    struct Pool;
    // A free decoder (having one more loaded when the pool is not full), or null with *error.
    Decoder* acquire(std::string* error);
    void giveBack(Decoder* decoder);

    // Shared with the threads that load decoders: a model takes seconds to load and cannot be
    // interrupted, so a stop does not wait for them; they finish on their own.
    std::shared_ptr<Pool> m_pool;
};

} // namespace lectaro::svc
