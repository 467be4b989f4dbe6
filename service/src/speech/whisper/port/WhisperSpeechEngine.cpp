#include "speech/whisper/port/WhisperSpeechEngine.h"

#include "config/ServiceConfig.h"
#include "speech/DecodeQueue.h"
#include "speech/TranscriptFilter.h"
#include "speech/whisper/Gemm.h"
#include "speech/whisper/HubCache.h"
#include "speech/whisper/LectureTerms.h"
#include "speech/whisper/LiveWords.h"
#include "speech/whisper/WhisperConfig.h"
#include "speech/whisper/WhisperEngine.h"
#include "speech/whisper/WhisperTokenizer.h"

#include "core/util/Json.h"

#include <QString>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace lectaro::svc {

namespace {

using util::Json;
using util::JsonArray;
using util::JsonObject;

// The languages of the client's menu; /me lists those the model has.
constexpr const char* kMenuLanguages[] = {"en", "ru", "uk", "de", "fr", "es", "pl", "zh"};
// One decode keeps every core busy: more at once only share the cores and each waits longer. One
// turn for long recordings and the queue's one more for the rest: two decodes at most.
constexpr int kLongTurns = 1;
// Recordings longer than this (10 s) take the long turn.
constexpr std::size_t kLongClipSamples = 10 * 16000;
// The model hears 30 s at a time; a longer recording is decoded window by window.
constexpr std::size_t kWindowSamples = 30 * 16000;
// The most prompt tokens the model reads (half its text positions, less one); it drops the oldest
// beyond them.
constexpr std::size_t kPromptTokens = 223;
// Of those, the text heard in the window before keeps at most this many.
constexpr std::size_t kPreviousTokens = 111;
// The lecture terms favoured in the beam search, at most: a huge context would make a huge tree
// to walk at every step.
constexpr std::size_t kMaxTerms = 200;
// Below this average log-probability a pass is retried at a higher temperature; a pass over the
// words so far is not retried, and its words are not shown.
constexpr double kPassLogProbFloor = -1.0;
// Over speech the model rates the audio below 0.05 as not speech; over music it writes a closing
// phrase at 0.2 to 0.6. Above this, a pass over the words so far is not shown, and a window that
// failed at every temperature gives no text.
constexpr double kDoubtfulSpeech = 0.4;
using whisper::kJudgedWordRateSamples;

class WhisperSpeechEngine;

// Figures of a stream's passes over the words so far, for the log.
struct PassFigures {
    int passes = 0;  // run to their end
    int yielded = 0; // given up for other work or the final text
    int refused = 0; // tries that found the decoders busy
    std::vector<double> ms;
};

// Audio gathered while it arrives. Beside it, a pass over the open utterance runs about every half
// second of audio: its 30 s window so far, 2 beams, with the encoder fed only what was heard. Words
// two passes in a row agree on are confirmed and stay; the rest follows them until the next pass.
// Passes run only on a spare turn and give it up for any other decode, so they never delay a final
// text; a pass always takes the newest audio, so when they cannot keep up the updates in between
// are skipped, and behind() says so. The final text is the whole recording's.
class WhisperStream final : public SpeechStream {
public:
    WhisperStream(WhisperSpeechEngine& engine, SpeechRequest settings, std::string language)
        : m_engine(engine), m_settings(std::move(settings)), m_language(std::move(language)),
          m_worker([this] { run(); }) {}
    ~WhisperStream() override { stopPasses(); }

    bool write(std::string_view pcm) override {
        {
            std::lock_guard lock(m_mutex);
            m_audio.append(pcm);
        }
        m_wake.notify_all();
        return true;
    }
    const std::string& error() const override { return m_error; }
    std::size_t receivedBytes() const override {
        std::lock_guard lock(m_mutex);
        return m_audio.size();
    }
    std::optional<std::string> hypothesis() override {
        std::lock_guard lock(m_mutex);
        if (m_published == m_sent)
            return std::nullopt;
        m_sent = m_published;
        return m_sent;
    }
    bool behind() override {
        std::lock_guard lock(m_mutex);
        return m_audio.size() / 2 > m_covered + m_step + kBehindSamples;
    }
    bool updatesAside() const override { return true; }
    void waitForUpdate(std::chrono::milliseconds wait) override {
        std::unique_lock lock(m_mutex);
        const int seen = m_updates;
        m_updated.wait_for(lock, wait, [&] { return m_updates != seen || m_finishing; });
    }
    SpeechResult finish() override;

private:
    // A pass is due once this much more audio (0.5 s) has arrived since the last one heard; 2 s
    // after a pass over more than 4 s that heard no words (music, noise), which would otherwise
    // cost a pass over the whole window every half second.
    static constexpr std::size_t kStepSamples = 8000;
    static constexpr std::size_t kQuietStepSamples = 32000;
    // Audio more than 2 s past the point where the next pass was due: passes are being skipped.
    static constexpr std::size_t kBehindSamples = 32000;

    void run();
    // The pass's words, or none when they are not to be trusted (no speech, a loop, a weak guess).
    std::vector<std::string> heardWords(const whisper::DecodeResult& r, std::size_t samples) const;
    void publish(std::vector<std::string> window, bool closesWindow);
    void stopPasses() {
        {
            std::lock_guard lock(m_mutex);
            m_finishing = true;
        }
        m_stopPass = true;
        m_wake.notify_all();
        m_updated.notify_all();
        if (m_worker.joinable())
            m_worker.join();
    }

    WhisperSpeechEngine& m_engine;
    SpeechRequest m_settings;
    const std::string m_language;
    std::string m_error;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;    // audio arrived, or the stream finishes
    std::condition_variable m_updated; // a pass published
    std::string m_audio;
    bool m_finishing = false;
    std::size_t m_covered = 0;         // samples heard by the newest pass that ended
    std::size_t m_step = kStepSamples; // more than this since then: the next pass is due
    std::string m_published;           // the words so far
    std::string m_sent;                // as hypothesis() last gave them
    int m_updates = 0;
    whisper::LiveWords m_words; // the worker's own
    PassFigures m_figures;      // the worker's own

    // Set to end the running pass between steps: by the queue for other work, or by finish().
    std::atomic<bool> m_stopPass{false};
    std::thread m_worker; // last: it starts once the rest is ready
};

class WhisperSpeechEngine final : public SpeechEngine {
public:
    WhisperSpeechEngine(std::string name, std::shared_ptr<const whisper::WhisperModel> model,
                        whisper::WhisperTokenizer tokenizer, std::function<void(const std::string&)> log)
        : m_name(std::move(name)), m_model(std::move(model)), m_tokenizer(std::move(tokenizer)), m_turns(kLongTurns),
          m_log(std::move(log)) {}

    std::string name() const override { return "whisper"; }
    std::string description() const override { return "whisper (" + m_name + ")"; }
    bool streams() const override { return true; }
    std::vector<std::string> languages() const override {
        std::vector<std::string> codes;
        for (const char* code : kMenuLanguages)
            if (hears(code))
                codes.emplace_back(code);
        return codes;
    }
    bool supports(std::string_view language, std::string* canonical) const override {
        // No code is English, as with the other engines.
        const std::string code = language.empty() ? std::string("en") : baseLanguage(language);
        if (canonical)
            *canonical = code;
        return hears(code);
    }
    bool preload(std::string*) override { return true; }

    SpeechResult transcribe(const SpeechRequest& request) override {
        SpeechResult result;
        std::string language;
        if (!supports(request.language, &language)) {
            result.status = 422;
            result.error = "No speech model for language \"" + request.language + "\"";
            return result;
        }
        // Short recordings first, by when each would be done if decoded at once.
        const DecodeQueue::Work work{DecodeQueue::nowMs() + static_cast<std::int64_t>(request.sampleCount / 16),
                                     request.sampleCount > kLongClipSamples};
        DecodeQueue::Turn turn;
        switch (turn.take(m_turns, work, DecodeQueue::deadlineIn(request.wait), request.gone)) {
        case DecodeQueue::Wait::Granted:
            break;
        case DecodeQueue::Wait::Busy:
            return {503, {}, "Every speech decoder is busy; try again shortly", true};
        case DecodeQueue::Wait::Gone:
            return {503, {}, "The client left", false};
        case DecodeQueue::Wait::Stopped:
            return {503, {}, "The service is stopping", false};
        }
        std::atomic<bool> stop{false};
        const Running running(*this, &stop);
        // The client leaving ends the decode between steps.
        std::mutex watchMutex;
        std::condition_variable watchWake;
        bool decoding = true;
        std::thread watcher;
        if (request.gone)
            watcher = std::thread([&] {
                std::unique_lock lock(watchMutex);
                while (decoding && !watchWake.wait_for(lock, std::chrono::milliseconds(200), [&] { return !decoding; }))
                    if (request.gone())
                        stop = true;
            });
        result = decode(request, language, stop);
        // A decode's buffers are freed into the arena of the thread that ran it, and glibc keeps
        // them there: every request thread would end up holding a decode's worth of memory.
        ::malloc_trim(0);
        {
            std::lock_guard lock(watchMutex);
            decoding = false;
        }
        watchWake.notify_all();
        if (watcher.joinable())
            watcher.join();
        return result;
    }

    std::unique_ptr<SpeechStream> startStream(const SpeechRequest& request, SpeechResult* failure) override {
        std::string language;
        if (!supports(request.language, &language)) {
            failure->status = 422;
            failure->error = "No speech model for language \"" + request.language + "\"";
            return nullptr;
        }
        return std::make_unique<WhisperStream>(*this, request, language);
    }

    void abort() override {
        m_turns.stop();
        std::lock_guard lock(m_mutex);
        for (std::atomic<bool>* flag : m_running)
            *flag = true;
    }

private:
    // An English-only model (".en") has no language tokens and hears English alone.
    bool hears(const std::string& code) const {
        return m_model->config().langToId.empty() ? code == "en" : m_model->languageToken(code) >= 0;
    }

    // A decode's stop flag, set by abort() while it runs.
    class Running {
    public:
        Running(WhisperSpeechEngine& engine, std::atomic<bool>* stop) : m_engine(engine), m_stop(stop) {
            std::lock_guard lock(m_engine.m_mutex);
            m_engine.m_running.insert(m_stop);
            if (m_engine.m_turns.stopped())
                *m_stop = true;
        }
        ~Running() {
            std::lock_guard lock(m_engine.m_mutex);
            m_engine.m_running.erase(m_stop);
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        WhisperSpeechEngine& m_engine;
        std::atomic<bool>* m_stop;
    };

    // The lecture's newest words as the previous text, as the model was trained to read what was
    // heard before, in at most `budget` tokens. Bytes per token differ by script, so the text is
    // cut, measured and cut again until it fits.
    std::vector<int> promptTokens(const std::string& context, std::size_t budget) const {
        std::size_t bytes = budget * 6;
        for (int tries = 0; !context.empty() && tries < 6; ++tries) {
            const std::string text = whisper::newestWords(context, bytes);
            if (text.empty())
                return {};
            std::vector<int> ids = m_tokenizer.encode(" " + text);
            if (ids.size() <= budget)
                return ids;
            bytes = std::max<std::size_t>(1, bytes * budget / ids.size() * 9 / 10);
        }
        return {};
    }

    SpeechResult decode(const SpeechRequest& request, const std::string& language, const std::atomic<bool>& stop) {
        const std::vector<int> lecture = promptTokens(request.context, kPromptTokens);
        // Later windows keep room for the text heard before them.
        const std::vector<int> laterLecture = request.sampleCount > kWindowSamples
                                                  ? promptTokens(request.context, kPromptTokens - kPreviousTokens)
                                                  : lecture;
        std::vector<int16_t> pcm(request.sampleCount);
        if (!pcm.empty())
            std::memcpy(pcm.data(), request.pcm, pcm.size() * sizeof(int16_t));
        whisper::DecodeOptions options;
        options.beamSize = 5;
        options.temperatureFallback = true;
        options.abort = &stop;
        options.detokenize = [this](const std::vector<int>& ids) { return m_tokenizer.decode(ids); };
        // The lecture's rare terms are favoured while the beams are searched rather than put in
        // the prompt: there they cost words the model would otherwise hear right.
        options.biasTerms =
            whisper::termTokens(m_tokenizer, whisper::rareTerms(QString::fromStdString(request.context), kMaxTerms));
        JsonArray segments;
        std::vector<int> previous; // the text of the windows before, after the lecture's
        for (std::size_t start = 0; start < pcm.size() || start == 0; start += kWindowSamples) {
            const std::size_t count = std::min(kWindowSamples, pcm.size() - std::min(start, pcm.size()));
            std::vector<int> prompt = start == 0 ? lecture : laterLecture;
            const std::size_t keep = std::min(previous.size(), kPreviousTokens);
            prompt.insert(prompt.end(), previous.end() - static_cast<long>(keep), previous.end());
            const std::span<const int16_t> window(pcm.data() + start, count);
            whisper::DecodeResult r;
            try {
                r = m_model->transcribe(window, language, prompt, options);
                // Over music or silence, and over speech too, the model may write out its prompt.
                // Text made of the prompt's own words is kept only when the audio heard without a
                // prompt is made of them as well (the slides read aloud); otherwise that is what
                // was said, or nothing.
                if (!r.aborted && !r.noSpeech && !prompt.empty()) {
                    const std::string given = m_tokenizer.decode(prompt);
                    if (whisper::copiedFrom(m_tokenizer.decode(r.tokens), given)) {
                        const whisper::DecodeResult plain = m_model->transcribe(window, language, {}, options);
                        if (plain.aborted || plain.noSpeech || plain.tokens.empty() ||
                            !whisper::copiedFrom(m_tokenizer.decode(plain.tokens), given))
                            r = plain;
                    }
                }
            } catch (const std::exception& e) {
                return {500, {}, std::string("The speech model failed: ") + e.what(), false};
            }
            if (r.aborted)
                return {503, {}, "The transcription was stopped", false};
            // Every temperature failed over audio the model doubts is speech: over music it makes a
            // closing phrase of it ("Thank you."), which nobody said. Speech it hears poorly (a
            // language it knows little) it rates as speech, and keeps.
            if (r.fellBack && r.noSpeechProb > kDoubtfulSpeech &&
                (r.avgLogProb < kPassLogProbFloor || r.compressionRatio > COMPRESSION_LIMIT))
                r.tokens.clear();
            if (!r.noSpeech && !r.tokens.empty()) {
                segments.push_back(Json(
                    JsonObject{{QStringLiteral("text"), Json(QString::fromStdString(m_tokenizer.decode(r.tokens)))},
                               {QStringLiteral("no_speech_prob"), Json(r.noSpeechProb)},
                               {QStringLiteral("compression_ratio"), Json(r.compressionRatio)}}));
                previous = r.tokens;
            }
            if (start + kWindowSamples >= pcm.size())
                break;
        }
        SpeechResult result;
        keptTranscript(Json(JsonObject{{QStringLiteral("segments"), Json(std::move(segments))}}), result.text);
        return result;
    }

    std::string m_name;
    std::shared_ptr<const whisper::WhisperModel> m_model;
    whisper::WhisperTokenizer m_tokenizer;
    DecodeQueue m_turns;
    std::mutex m_mutex;
    std::set<std::atomic<bool>*> m_running;
    std::function<void(const std::string&)> m_log;

    friend class WhisperStream;
};

SpeechResult WhisperStream::finish() {
    stopPasses();
    SpeechRequest request = m_settings;
    request.pcm = m_audio.data();
    request.sampleCount = m_audio.size() / 2;
    return m_engine.transcribe(request);
}

std::vector<std::string> WhisperStream::heardWords(const whisper::DecodeResult& r, std::size_t samples) const {
    if (r.noSpeech || r.tokens.empty() || r.noSpeechProb > kDoubtfulSpeech || r.compressionRatio > COMPRESSION_LIMIT ||
        r.avgLogProb < kPassLogProbFloor)
        return {};
    const std::string text = m_engine.m_tokenizer.decode(r.tokens);
    // No words ("...", a note sign), or a few over many seconds: the client ends an utterance
    // after a second of quiet, so what it sends is speech.
    if (whisper::tooFewWords(text, samples))
        return {};
    return whisper::splitWords(text);
}

void WhisperStream::publish(std::vector<std::string> window, bool closesWindow) {
    std::string text = m_words.update(std::move(window), closesWindow);
    std::lock_guard lock(m_mutex);
    m_published = std::move(text);
}

void WhisperStream::run() {
    std::size_t windowStart = 0;
    std::vector<int16_t> pcm;
    const auto detokenize = [this](const std::vector<int>& ids) { return m_engine.m_tokenizer.decode(ids); };
    for (;;) {
        std::size_t samples = 0;
        {
            std::unique_lock lock(m_mutex);
            // Woken by each piece of audio; a try that found the decoders busy is repeated soon.
            m_wake.wait_for(lock, std::chrono::milliseconds(100),
                            [&] { return m_finishing || m_audio.size() / 2 >= m_covered + m_step; });
            if (m_finishing)
                break;
            samples = m_audio.size() / 2;
            if (samples < m_covered + m_step)
                continue;
            // Always the newest audio: what arrived while the last pass ran is not heard twice.
            const std::size_t end = std::min(samples, windowStart + kWindowSamples);
            pcm.resize(end - windowStart);
            std::memcpy(pcm.data(), m_audio.data() + windowStart * 2, pcm.size() * sizeof(int16_t));
        }
        if (!m_engine.m_turns.trySpare(&m_stopPass)) {
            ++m_figures.refused;
            continue;
        }
        bool finishing = false;
        {
            std::lock_guard lock(m_mutex);
            finishing = m_finishing;
        }
        if (finishing) {
            m_engine.m_turns.releaseSpare(&m_stopPass);
            break;
        }
        whisper::DecodeOptions options = whisper::livePassOptions(pcm.size());
        options.abort = &m_stopPass;
        options.detokenize = detokenize;
        // No prompt: over music or noise a pass writes out the lecture's text, or words
        // heard before, with words of its own between them; the final text has the lecture's.
        whisper::DecodeResult r;
        const auto started = std::chrono::steady_clock::now();
        bool failed = false;
        {
            const WhisperSpeechEngine::Running running(m_engine, &m_stopPass);
            try {
                r = m_engine.m_model->transcribe(std::span<const int16_t>(pcm), m_language, {}, options);
            } catch (const std::exception&) {
                failed = true; // the final text says what the model makes of it
            }
        }
        m_engine.m_turns.releaseSpare(&m_stopPass);
        if (failed)
            break;
        if (r.aborted) {
            ++m_figures.yielded;
            continue;
        }
        ++m_figures.passes;
        m_figures.ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        const bool closesWindow = pcm.size() == kWindowSamples;
        std::vector<std::string> words = heardWords(r, pcm.size());
        // The first seconds of an utterance are heard every half second all the same: its first
        // word may be cut off there.
        const std::size_t step =
            words.empty() && pcm.size() > kJudgedWordRateSamples ? kQuietStepSamples : kStepSamples;
        publish(std::move(words), closesWindow);
        {
            std::lock_guard lock(m_mutex);
            m_covered = windowStart + pcm.size();
            m_step = step;
            ++m_updates;
            if (closesWindow)
                windowStart += kWindowSamples;
        }
        m_updated.notify_all();
    }
    if (m_figures.passes + m_figures.yielded + m_figures.refused > 0) {
        std::vector<double> ms = m_figures.ms;
        std::sort(ms.begin(), ms.end());
        char line[200];
        std::snprintf(line, sizeof line,
                      "whisper stream: %d passes over the words so far (median %.0f ms, longest %.0f ms), %d given "
                      "up for other work, %d tries found the decoders busy",
                      m_figures.passes, ms.empty() ? 0.0 : ms[ms.size() / 2], ms.empty() ? 0.0 : ms.back(),
                      m_figures.yielded, m_figures.refused);
        if (m_engine.m_log)
            m_engine.m_log(line);
    }
    ::malloc_trim(0);
}

} // namespace

std::unique_ptr<SpeechEngine> makeWhisperSpeechEngine(const SpeechEngineContext& context, std::string* error) {
    const std::string& name = context.config.whisperModel;
    const whisper::HubCache hub;
    std::string why;
    const auto files = hub.resolve(name, {}, &why);
    if (!files) {
        *error = "the Whisper model \"" + name + "\" cannot be had: " + why;
        return nullptr;
    }
    for (const std::string& note : files->notes)
        context.log("Whisper model " + name + ": " + note);
    whisper::Precision precision =
        whisper::parsePrecision(context.config.whisperPrecision).value_or(whisper::Precision::F32);
    // Emulated bfloat16 products would be slower than single precision, and some processors have none.
    if (precision == whisper::Precision::BF16 && !whisper::bf16Native()) {
        context.log("this processor does not multiply bfloat16 itself; the Whisper encoder runs in f32");
        precision = whisper::Precision::F32;
    }
    std::shared_ptr<const whisper::WhisperModel> model;
    try {
        model = whisper::WhisperModel::load(files->folder.string(), precision);
    } catch (const std::exception& e) {
        *error = "the Whisper model \"" + name + "\" cannot be loaded: " + e.what();
        return nullptr;
    }
    auto tokenizer = whisper::WhisperTokenizer::load(files->folder, &why);
    if (!tokenizer) {
        *error = "the Whisper model \"" + name + "\" cannot be loaded: " + why;
        return nullptr;
    }
    context.log("transcribing with the Whisper model " + files->name +
                (files->commit.empty() ? std::string() : " (revision " + files->commit + ")") + " from " +
                files->folder.string() + ", its encoder in " + whisper::precisionName(precision));
    return std::make_unique<WhisperSpeechEngine>(files->name, std::move(model), std::move(*tokenizer), context.log);
}

} // namespace lectaro::svc
