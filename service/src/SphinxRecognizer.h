#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lectaro::svc {

struct LectureText;

// Offline English speech recognition with the pocketsphinx model in one folder (its acoustic
// model "en-us", language model "en-us.lm.bin" and dictionary "cmudict-en-us.dict"). A small
// pool of decoders (one per core by default) serves the requests; each decoder is loaded on
// first need and decodes one request at a time. Every request starts from the decoder's state
// right after loading, so what one request heard never changes the words of the next.
//
// A request may bring the lecture's own text (slides, notes, what was said so far). Its words
// then bias recognition: a small trigram model of the text is interpolated with the general one,
// and words the dictionary lacks get a pronunciation from flite. Each decoder keeps the models it
// built for the last distinct texts (least recently used go first), so the next chunk of the same
// lecture costs nothing extra; a request goes to a decoder that holds its text's model when one
// is free.
class SphinxRecognizer {
public:
    struct Options {
        int decoders = 1;
        // The lecture model's share of each word's probability; the general model has the rest.
        double lectureWeight = 0.5;
        // Lecture models each decoder keeps.
        std::size_t cacheSize = 16;
        // Decoder settings ("-beam", "1e-48", ...) over pocketsphinx's defaults.
        std::vector<std::pair<std::string, std::string>> settings;
    };
    // The settings measured to be the most accurate within a real-time factor of 0.5 on one core.
    static std::vector<std::pair<std::string, std::string>> defaultSettings();

    SphinxRecognizer(std::string modelDir, int decoders);
    SphinxRecognizer(std::string modelDir, Options options);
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
        std::string text;     // lower-case words
        std::string error;    // when !ok
        bool lecture = false; // a model of the lecture's text biased the words
        bool built = false;   // that model was built for this request (not kept from before)
        double modelMs = 0;   // time spent building it
    };
    // Decodes 16 kHz mono 16-bit little-endian PCM as one utterance; waits for a free decoder.
    // `lectureText` (may be empty) biases recognition towards its words; text without usable
    // English words leaves the general model alone.
    Result recognize(const char* pcm, std::size_t sampleCount, std::string_view lectureText = {});
    // Ends every running and waiting recognition at once (they fail); used when the service stops.
    void abort();

private:
    struct Decoder;
    struct Pool;
    // A free decoder (having one more loaded when the pool is not full), or null with *error. One
    // that holds the model of the lecture `lectureKey` (0: none) is preferred.
    Decoder* acquire(std::string* error, std::uint64_t lectureKey);
    void giveBack(Decoder* decoder);
    // Makes the model of the lecture's text the decoder's search, building it unless the decoder
    // keeps it already; false when it cannot be built (the general model is used then).
    bool useLecture(Decoder* decoder, const LectureText& text);

    // Shared with the threads that load decoders: a model takes seconds to load and cannot be
    // interrupted, so a stop does not wait for them; they finish on their own.
    std::shared_ptr<Pool> m_pool;
};

} // namespace lectaro::svc
