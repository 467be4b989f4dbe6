#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// Opaque decoder types of the speech library, kept out of this header.
struct ps_decoder_s;
struct cmd_ln_s;

namespace lectaro::svc {

// Offline English speech recognition with the pocketsphinx model in one folder (its acoustic
// model "en-us", language model "en-us.lm.bin" and dictionary "cmudict-en-us.dict"). The decoder
// is loaded once, on first use or by preload(), and shared by every request under a mutex.
class SphinxRecognizer {
public:
    explicit SphinxRecognizer(std::string modelDir);
    ~SphinxRecognizer();
    SphinxRecognizer(const SphinxRecognizer&) = delete;
    SphinxRecognizer& operator=(const SphinxRecognizer&) = delete;

    // Language codes the model covers, comma-separated for messages.
    static std::string_view languages() { return "en"; }
    // Whether a request's language (e.g. "en", "en-US", "" for the default) has a model.
    static bool supports(std::string_view language);

    // Loads the decoder now if it is not loaded yet; false with *error when the model is missing.
    bool preload(std::string* error);

    struct Result {
        bool ok = false;
        std::string text;  // lower-case words
        std::string error; // when !ok
    };
    // Decodes 16 kHz mono 16-bit little-endian PCM as one utterance.
    Result recognize(const char* pcm, std::size_t sampleCount);

private:
    bool loadLocked(std::string* error);

    std::string m_modelDir;
    std::mutex m_mutex;
    cmd_ln_s* m_config = nullptr;
    ps_decoder_s* m_decoder = nullptr;
    std::string m_loadError;
};

} // namespace lectaro::svc
