#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lectaro::svc {

struct ServiceConfig;
class UpstreamCalls;

// One recording to transcribe, as the routes received it.
struct SpeechRequest {
    const std::string* wav = nullptr; // the whole WAV file, as uploaded (none for a stream)
    const char* pcm = nullptr;        // its 16 kHz mono 16-bit little-endian samples
    std::size_t sampleCount = 0;
    std::string language;              // the request's code ("en", "en-US", "" for the default)
    std::string context;               // the lecture's text: slides, notes, what was said so far
    std::string prompt;                // the client's own hint
    std::string model;                 // the model the client asked for (remote engines)
    std::chrono::milliseconds wait{0}; // longest wait for a decoder before the request is busy
    std::function<bool()> gone;        // true once the client has left
};

struct SpeechResult {
    int status = 200; // 200 with text; else the status the route answers with, and error
    std::string text;
    std::string error;
    bool busy = false; // no decoder came free in time (Retry-After)
};

// One utterance transcribed while it arrives.
class SpeechStream {
public:
    virtual ~SpeechStream() = default;
    // Takes the next piece of PCM (a sample may be split between pieces); false with error() set
    // when the engine failed or was stopped.
    virtual bool write(std::string_view pcm) = 0;
    virtual const std::string& error() const = 0;
    virtual std::size_t receivedBytes() const = 0;
    // The words heard so far when they changed since the last call.
    virtual std::optional<std::string> hypothesis() = 0;
    // Whether the words so far lag the audio because updates were skipped to keep up.
    virtual bool behind() { return false; }
    // Whether the words so far may change without more audio (decoded beside the request); then
    // waitForUpdate() waits for them up to `wait`.
    virtual bool updatesAside() const { return false; }
    virtual void waitForUpdate(std::chrono::milliseconds wait) { (void)wait; }
    // The final text: the same as the engine gives for the whole recording.
    virtual SpeechResult finish() = 0;
};

// A way of turning speech into text behind /api/transcribe and /api/transcribe/stream.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    // "sphinx", "openai", "whisper".
    virtual std::string name() const = 0;
    // What the start-up line says it serves ("openai/whisper-base").
    virtual std::string description() const { return name(); }
    // Whether it decodes while the audio arrives (/api/transcribe/stream).
    virtual bool streams() const = 0;
    // The language codes it hears, for /me; empty when it hears whatever a remote server does.
    virtual std::vector<std::string> languages() const = 0;
    // Whether a request's language code has a model; `canonical` gets the code the engine uses.
    virtual bool supports(std::string_view language, std::string* canonical = nullptr) const = 0;
    // Readies the engine beside the server (a model that takes a moment to load); false with
    // *error when it cannot.
    virtual bool preload(std::string* error) = 0;
    virtual SpeechResult transcribe(const SpeechRequest& request) = 0;
    // A stream for the request's settings (no audio yet), or null with *failure.
    virtual std::unique_ptr<SpeechStream> startStream(const SpeechRequest& request, SpeechResult* failure) = 0;
    // Ends every running and waiting transcription at once; used when the service stops.
    virtual void abort() = 0;
};

// What an engine's factory may use.
struct SpeechEngineContext {
    const ServiceConfig& config;
    UpstreamCalls& upstreamCalls;
    // Lines for the service's log (never lecture text).
    std::function<void(const std::string&)> log;
};

// Makes the engine, or null with *error when it cannot be had (its model is missing or damaged).
using SpeechEngineFactory =
    std::function<std::unique_ptr<SpeechEngine>(const SpeechEngineContext& context, std::string* error)>;

// The engines by their "transcribe_engine" names.
const std::map<std::string, SpeechEngineFactory>& speechEngines();

// The engine a configuration asks for, chosen once at start: "transcribe_engine", or when it is
// not set, "whisper" with a model at hand (whisper_model complete in the hub's cache, or a local
// folder) and "sphinx" without one. An engine that cannot be had falls back to "sphinx", saying
// so in the log.
std::unique_ptr<SpeechEngine> makeSpeechEngine(const SpeechEngineContext& context);

// The engine "transcribe_engine" names when it is not set.
std::string defaultSpeechEngine(const ServiceConfig& config);

// The language code's main part, lower case: "en-US" -> "en", "zh_CN" -> "zh".
std::string baseLanguage(std::string_view code);

} // namespace lectaro::svc
