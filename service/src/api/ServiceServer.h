#pragma once

#include "config/ServiceConfig.h"
#include "speech/SpeechPort.h"
#include "store/ServiceStore.h"
#include "upstream/UpstreamHttp.h"

#include "core/util/Json.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace lectaro::svc {

class GuardedHttpServer;
struct HttpRequest;
struct HttpResponse;
class RequestBody;
class LoginThrottle;
struct HeadVerdict;
struct RequestHead;

// The HTTP side of the service: sign-in, code sign-in, transcription, answering and ratings.
// Request bodies are limited (JSON 1 MB, questions with an image 16 MB, uploads 26 MB); every
// /api/* and /rate_session request needs a valid bearer token; every request is logged without
// secrets. Transcriptions go to the speech engine the configuration names (SpeechPort), at most
// one per user at a time.
class ServiceServer {
public:
    ServiceServer(ServiceConfig config, ServiceStore& store);
    ~ServiceServer();
    ServiceServer(const ServiceServer&) = delete;
    ServiceServer& operator=(const ServiceServer&) = delete;

    // Binds the listening socket; returns the bound port (the free one chosen for port 0), or -1
    // with *error.
    int bind(std::string* error);
    // Serves on the bound socket until stop() is called from any thread; false if serving failed.
    bool run();
    // Ends serving: running transcriptions and upstream calls fail at once (their clients hear
    // that the service is stopping) and every connection closes after its current request.
    void stop();

    // Largest JSON request body.
    static constexpr std::size_t kMaxJsonBytes = 1u * 1024u * 1024u;
    // Largest /api/ask body: a question may carry a captured window as a Base64 PNG.
    static constexpr std::size_t kMaxAskBytes = 16u * 1024u * 1024u;
    // What one JSON body may expand to (413 beyond): values inside one another, members of one
    // object (repeats included) and values in all. The app's largest request, a question with 20
    // earlier messages and a captured window, nests 6 deep with 3 members and about 80 values.
    static constexpr int kMaxJsonDepth = 16;
    static constexpr qsizetype kMaxJsonMembers = 64;
    static constexpr qsizetype kMaxJsonValues = 4096;
    // Messages of one question, and content parts of one message (the app sends at most 22 and 2).
    static constexpr std::size_t kMaxAskMessages = 64;
    static constexpr std::size_t kMaxAskParts = 8;
    // Largest lecture text ("context") a transcription request may carry.
    static constexpr std::size_t kMaxContextBytes = SpeechPort::kMaxContextBytes;
    // Largest request body of all (an upload: a 25 MB WAV plus its form fields).
    static constexpr std::size_t kMaxUploadBytes = 26u * 1024u * 1024u;
    // Streamed transcription: the settings line before the audio, the audio itself (60 s of
    // 16 kHz 16-bit mono), the longest pause in it, and how long it may take to arrive in all.
    static constexpr std::size_t kMaxStreamSettingsBytes = SpeechPort::kMaxStreamSettingsBytes;
    static constexpr std::size_t kMaxStreamAudioBytes = SpeechPort::kMaxStreamAudioBytes;
    static constexpr std::chrono::milliseconds kStreamIdle = SpeechPort::kStreamIdle;
    static constexpr std::chrono::milliseconds kStreamTotal = SpeechPort::kStreamTotal;
    // How often a stream whose words are decoded beside it looks for them while no audio arrives.
    static constexpr std::chrono::milliseconds kStreamStep{200};

    // What the start-up line says transcription is served by.
    std::string speechEngine() const { return m_speech->engine().description(); }

private:
    void routes();
    std::optional<UserRecord> authenticate(const HttpRequest& req, HttpResponse& res);
    // The user a bearer token in an Authorization header belongs to; nothing with *refusal set
    // to the answer (401, or 503 when the store cannot be asked).
    std::optional<UserRecord> tokenUser(const std::string& authorization, HeadVerdict* refusal);
    // Refuses from its head a request whose body is over its endpoint's limit or that lacks a
    // valid token where one is needed, so that body is never read.
    HeadVerdict checkHead(const RequestHead& head);
    bool issueToken(std::int64_t userId, std::string* token);
    // The client's address: the peer, or the address a trusted proxy appended to X-Forwarded-For.
    std::string clientAddress(const HttpRequest& req) const;

    void handleLogin(const HttpRequest& req, HttpResponse& res);
    void handleMe(const HttpRequest& req, HttpResponse& res);
    void handleCodeStart(const HttpRequest& req, HttpResponse& res);
    void handleCodeCheck(const HttpRequest& req, HttpResponse& res);
    void handleTranscribe(const HttpRequest& req, HttpResponse& res);
    // Transcribes an utterance while it is spoken: audio in through the request body as it is
    // captured, the words heard so far and then the final text out as server-sent events.
    void handleTranscribeStream(const HttpRequest& req, RequestBody* body, HttpResponse& res);
    static void replyBusy(HttpResponse& res);
    // 422 naming the language and those the engine has.
    static void replyNoLanguage(HttpResponse& res, const SpeechEngine& engine, const std::string& language);
    void handleAsk(const HttpRequest& req, HttpResponse& res);
    // Answers /api/ask as server-sent events while the upstream writes the answer.
    void streamAnswer(HttpResponse& res, const QString& model, util::Json messages, bool hasImages);
    void handleRate(const HttpRequest& req, HttpResponse& res);

    ServiceConfig m_config;
    ServiceStore& m_store;
    std::unique_ptr<GuardedHttpServer> m_http;
    std::unique_ptr<SpeechPort> m_speech;
    std::unique_ptr<LoginThrottle> m_throttle;
    UpstreamCalls m_upstreamCalls;
    std::thread m_preload;
    std::once_flag m_dummyOnce;
    std::string m_dummyHash; // verified against for unknown users so they take as long as known ones
    // When the newest sign-in attempt started: each starts at least a millisecond after the one
    // before, so the oldest waiting code is the one a new one pushes out.
    std::atomic<std::int64_t> m_lastAttemptMs{0};
};

} // namespace lectaro::svc
