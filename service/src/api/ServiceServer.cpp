#include "api/ServiceServer.h"

#include "api/LoginThrottle.h"
#include "http/GuardedHttpServer.h"
#include "http/HttpMessage.h"
#include "http/RequestFraming.h"
#include "http/RequestLog.h"
#include "speech/WavCheck.h"
#include "upstream/OpenAiUpstream.h"
#include "util/Crypto.h"

#include "core/util/Json.h"
#include "core/util/Time.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>

namespace lectaro::svc {

using util::Json;
using util::JsonArray;
using util::JsonObject;

namespace {

constexpr std::size_t kTokenBytes = 32;  // 256 bits
constexpr std::size_t kAuthIdBytes = 32; // the sign-in id is as strong as a token
constexpr std::size_t kCodeLength = 6;
// Pending code sign-ins kept per client address and in all; the oldest give way to new ones.
constexpr int kPendingAttemptsPerAddress = 20;
constexpr int kMaxPendingAttempts = 100'000;
constexpr std::int64_t kAttemptRetentionMs = 60 * 60'000;

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

void reply(HttpResponse& res, int status, const JsonObject& body) {
    res.status = status;
    res.set_content(Json(body).dump().toStdString(), "application/json");
}

void replyError(HttpResponse& res, int status, const std::string& detail) {
    reply(res, status, JsonObject{{QStringLiteral("detail"), Json(qs(detail))}});
}

const char* reasonFor(int status) {
    switch (status) {
    case 400:
        return "Bad request";
    case 404:
        return "Not found";
    case 405:
        return "Method not allowed";
    case 413:
        return "Request body is too large";
    case 414:
        return "Request address is too long";
    default:
        return status >= 500 ? "Internal server error" : "Request failed";
    }
}

// Reading a request body stops at the first value past these, before it takes much time or memory.
const util::JsonLimits& requestJsonLimits() {
    static const util::JsonLimits limits{ServiceServer::kMaxJsonDepth, ServiceServer::kMaxJsonMembers,
                                         ServiceServer::kMaxJsonValues};
    return limits;
}

// The JSON object in a request body, or an error reply already written.
std::optional<Json> jsonBody(const HttpRequest& req, HttpResponse& res, bool emptyIsObject,
                             std::size_t limit = ServiceServer::kMaxJsonBytes) {
    if (req.body.size() > limit) {
        replyError(res, 413, "Request body is larger than " + std::to_string(limit / (1024 * 1024)) + " MB");
        return std::nullopt;
    }
    if (emptyIsObject && req.body.find_first_not_of(" \r\n\t") == std::string::npos)
        return Json(JsonObject{});
    QString error;
    bool overLimit = false;
    auto json = Json::parse(QByteArrayView(req.body.data(), static_cast<qsizetype>(req.body.size())),
                            requestJsonLimits(), &error, &overLimit);
    if (overLimit) {
        replyError(res, 413, "Request body is too complex: " + error.toStdString());
        return std::nullopt;
    }
    if (!json || !json->isObject()) {
        replyError(res, 400, "Request body must be a JSON object");
        return std::nullopt;
    }
    return json;
}

std::string formField(const HttpRequest& req, const char* name) {
    return req.has_file(name) ? req.get_file_value(name).content : std::string();
}

// The content of a user message given as parts: text parts and images as data: URLs (a URL the
// upstream would fetch is refused). The parts that go upstream, only with the fields they need;
// absent when a part is malformed. *images counts the image parts.
std::optional<JsonArray> contentParts(const Json& content, int* images) {
    JsonArray parts;
    for (const Json& part : content.array()) {
        const QString type = part[u"type"].toString();
        if (type == QLatin1String("text") && part[u"text"].isString()) {
            parts.push_back(
                JsonObject{{QStringLiteral("type"), Json("text")}, {QStringLiteral("text"), part[u"text"]}});
        } else if (type == QLatin1String("image_url") && part[u"image_url"][u"url"].isString()) {
            const QString url = part[u"image_url"][u"url"].toString();
            static const QStringList kinds{QStringLiteral("png"), QStringLiteral("jpeg"), QStringLiteral("gif"),
                                           QStringLiteral("webp")};
            const qsizetype comma = url.indexOf(QLatin1String(";base64,"));
            if (!url.startsWith(QLatin1String("data:image/")) || comma < 0 || !kinds.contains(url.mid(11, comma - 11)))
                return std::nullopt;
            parts.push_back(JsonObject{{QStringLiteral("type"), Json("image_url")},
                                       {QStringLiteral("image_url"), JsonObject{{QStringLiteral("url"), Json(url)}}}});
            ++*images;
        } else {
            return std::nullopt;
        }
    }
    if (parts.empty())
        return std::nullopt;
    return parts;
}

bool isHex(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A write the store did not take: 503 while the store cannot write at all (a full disk, a
// read-only database), so the app tries again later; else `status` (a fault of this one write).
void replyWriteFailure(ServiceStore& store, HttpResponse& res, const std::string& cannot, const char* otherwise,
                       int status = 500) {
    const StoreHealth health = store.health(true);
    if (!health.reachable) {
        replyError(res, 503, "The database cannot be reached; try again shortly");
        res.set_header("Retry-After", "2");
    } else if (!health.writable) {
        replyError(res, 503,
                   cannot + " while the database cannot be written (" + health.problem + "); try again later");
        res.set_header("Retry-After", "30");
    } else {
        replyError(res, status, otherwise);
    }
}

} // namespace

namespace {

ConnectionLimits connectionLimits(const ServiceConfig& config) {
    ConnectionLimits limits;
    limits.maxBodyBytes = ServiceServer::kMaxUploadBytes;
    limits.unlimitedAddresses = config.trustedProxies;
    limits.maxConnections = config.maxConnections;
    limits.keepAlive = std::chrono::milliseconds(static_cast<std::int64_t>(config.keepAliveSeconds * 1000));
    return limits;
}

} // namespace

ServiceServer::ServiceServer(ServiceConfig config, ServiceStore& store)
    : m_config(std::move(config)), m_store(store),
      m_http(std::make_unique<GuardedHttpServer>(connectionLimits(m_config))),
      m_throttle(std::make_unique<LoginThrottle>(
          store, ThrottlePolicy{m_config.nameFailureLimit, kThrottleBaseDelayMs, kThrottleMaxDelayMs},
          ThrottlePolicy{m_config.addressFailureLimit, kThrottleBaseDelayMs, kThrottleMaxDelayMs})) {
    m_speech = std::make_unique<SpeechPort>(
        makeSpeechEngine({m_config, m_upstreamCalls, [](const std::string& line) { logLine(line); }}));
    routes();
    m_http->setHeadCheck([this](const RequestHead& head) { return checkHead(head); });
}

ServiceServer::~ServiceServer() {
    if (m_preload.joinable())
        m_preload.join();
}

int ServiceServer::bind(std::string* error) {
    const int port = m_http->bind(m_config.listenHost, m_config.listenPort);
    if (port <= 0) {
        if (error)
            *error = "cannot listen on " + m_config.listenHost + ":" + std::to_string(m_config.listenPort);
        return -1;
    }
    return port;
}

bool ServiceServer::run() {
    // The speech model takes a moment to load: do it beside the server, not before it.
    if (!m_preload.joinable()) {
        m_preload = std::thread([this] {
            std::string error;
            if (!m_speech->engine().preload(&error))
                logLine("speech model unavailable: " + error);
        });
    }
    return m_http->run();
}

void ServiceServer::stop() {
    m_http->beginStop();
    m_upstreamCalls.cancelAll();
    m_speech->engine().abort();
    m_http->stop();
}

void ServiceServer::routes() {
    GuardedHttpServer& http = *m_http;
    // Errors raised by the HTTP layer itself (unknown path, malformed form) get a JSON detail too.
    http.setErrorHandler([](HttpResponse& res) { replyError(res, res.status, reasonFor(res.status)); });
    http.setExceptionHandler([](HttpResponse& res) { replyError(res, 500, "Internal server error"); });

    auto bindHandler = [this](void (ServiceServer::*handler)(const HttpRequest&, HttpResponse&)) {
        return [this, handler](const HttpRequest& req, HttpResponse& res) { (this->*handler)(req, res); };
    };
    http.Post("/login", bindHandler(&ServiceServer::handleLogin));
    http.Get("/me", bindHandler(&ServiceServer::handleMe));
    http.Post("/tg-auth/start", bindHandler(&ServiceServer::handleCodeStart));
    http.Get(R"(/tg-auth/check/([^/]*))", bindHandler(&ServiceServer::handleCodeCheck));
    http.Post("/api/transcribe", bindHandler(&ServiceServer::handleTranscribe));
    http.PostStreamed("/api/transcribe/stream", [this](const HttpRequest& req, RequestBody* body, HttpResponse& res) {
        handleTranscribeStream(req, body, res);
    });
    http.Post("/api/ask", bindHandler(&ServiceServer::handleAsk));
    http.Post("/rate_session", bindHandler(&ServiceServer::handleRate));
    // For a proxy's health checks: 200 while the store answers and takes a write, 503 otherwise.
    http.Get("/healthz", [this](const HttpRequest&, HttpResponse& res) {
        const StoreHealth health = m_store.health(false);
        if (!health.reachable)
            replyError(res, 503, "The database cannot be reached");
        else if (!health.writable)
            replyError(res, 503, "The database cannot be written: " + health.problem);
        else
            reply(res, 200, JsonObject{{QStringLiteral("status"), Json("ok")}});
    });
}

std::optional<UserRecord> ServiceServer::authenticate(const HttpRequest& req, HttpResponse& res) {
    HeadVerdict refusal;
    auto user = tokenUser(req.get_header_value("Authorization"), &refusal);
    if (!user) {
        replyError(res, refusal.status, refusal.detail);
        if (refusal.status == 401)
            res.set_header("WWW-Authenticate", "Bearer");
        else
            res.set_header("Retry-After", "2");
    }
    return user;
}

std::optional<UserRecord> ServiceServer::tokenUser(const std::string& header, HeadVerdict* refusal) {
    auto unauthorized = [refusal](const char* detail) {
        *refusal = HeadVerdict{401, detail, "WWW-Authenticate: Bearer\r\n"};
        return std::nullopt;
    };
    constexpr std::string_view kScheme = "bearer ";
    if (header.size() <= kScheme.size())
        return unauthorized("Not authenticated");
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i])
            return unauthorized("Not authenticated");
    }
    std::string token = header.substr(kScheme.size());
    token.erase(0, token.find_first_not_of(' '));
    token.erase(token.find_last_not_of(' ') + 1);
    if (!isHex(token))
        return unauthorized("Invalid or expired token");
    bool failed = false;
    auto user = m_store.tokenUser(crypto::digestHex(token), nowMs(), &failed);
    if (failed) {
        // Not the token's fault: a 401 would sign the user out of the app.
        *refusal = HeadVerdict{503, "The database cannot be reached; try again shortly", "Retry-After: 2\r\n"};
        return std::nullopt;
    }
    if (!user)
        return unauthorized("Invalid or expired token");
    return user;
}

HeadVerdict ServiceServer::checkHead(const RequestHead& head) {
    const std::string path = head.target.substr(0, head.target.find('?'));
    const std::size_t limit = path == "/api/transcribe" ? kMaxUploadBytes
                              : path == "/api/ask"      ? kMaxAskBytes
                                                        : kMaxJsonBytes;
    if (head.contentLength > limit)
        return HeadVerdict{413, "Request body is larger than " + std::to_string(limit / (1024 * 1024)) + " MB", {}};
    HeadVerdict refusal;
    if ((path.rfind("/api/", 0) == 0 || path == "/rate_session") && !tokenUser(head.authorization, &refusal))
        return refusal;
    return {};
}

bool ServiceServer::issueToken(std::int64_t userId, std::string* token) {
    *token = crypto::randomHex(kTokenBytes);
    const std::int64_t now = nowMs();
    return m_store.storeToken(crypto::digestHex(*token), userId, now, now + m_config.tokenTtlSeconds * 1000);
}

std::string ServiceServer::clientAddress(const HttpRequest& req) const {
    const auto& proxies = m_config.trustedProxies;
    if (std::find(proxies.begin(), proxies.end(), req.remote_addr) == proxies.end() ||
        !req.has_header("X-Forwarded-For"))
        return req.remote_addr;
    // Only the last entry was written by the trusted proxy; earlier ones come from the client.
    const std::string forwarded =
        req.get_header_value("X-Forwarded-For", req.get_header_value_count("X-Forwarded-For") - 1);
    std::string last = forwarded.substr(forwarded.rfind(',') == std::string::npos ? 0 : forwarded.rfind(',') + 1);
    last.erase(0, last.find_first_not_of(" \t"));
    last.erase(last.find_last_not_of(" \t") + 1);
    return last.empty() ? req.remote_addr : last;
}

void ServiceServer::handleLogin(const HttpRequest& req, HttpResponse& res) {
    const auto body = jsonBody(req, res, false);
    if (!body)
        return;
    const Json& name = (*body)[u"username"];
    const Json& pass = (*body)[u"password"];
    if (!name.isString() || !pass.isString()) {
        replyError(res, 422, "username and password are required");
        return;
    }
    const std::string username = name.toString().toStdString();
    const std::string password = pass.toString().toStdString();
    // Real names are at most 64 bytes; a longer one still counts, under its first 128 bytes.
    // Names match in any case, so the case of a guess gets it no fresh count.
    std::string nameKey = username.substr(0, 128);
    std::transform(nameKey.begin(), nameKey.end(), nameKey.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string address = clientAddress(req);

    // While the store cannot be asked, nobody can be signed in, and the attempt is neither
    // counted nor answered as a wrong password (the app would take that for one).
    auto storeDown = [&] {
        replyWriteFailure(m_store, res, "Cannot sign in", "The database cannot be reached; try again shortly", 503);
    };
    bool failed = false;
    const auto user = m_store.findUser(username, &failed);
    if (failed)
        return storeDown();
    const std::int64_t now = nowMs();
    const auto admission = m_throttle->admit(nameKey, address, now);
    if (admission.storeDown)
        return storeDown();
    if (!admission.allowed) {
        const std::int64_t seconds = (admission.retryAfterMs + 999) / 1000;
        replyError(res, 429, "Too many failed sign-in attempts. Try again in " + std::to_string(seconds) + " seconds.");
        res.set_header("Retry-After", std::to_string(seconds));
        return;
    }

    std::call_once(m_dummyOnce, [this] { m_dummyHash = crypto::hashPassword(crypto::randomHex(16)); });
    const bool valid = crypto::verifyPassword(password, user ? user->passwordHash : m_dummyHash) && user;
    if (!valid) {
        m_store.purgeThrottle(now, kFailureWindowMs, kKnownPairMs);
        replyError(res, 401, "Invalid username or password");
        return;
    }
    m_throttle->succeeded(nameKey, address, nowMs());
    m_store.purgeExpired(now, kAttemptRetentionMs);
    std::string token;
    if (!issueToken(user->id, &token)) {
        replyWriteFailure(m_store, res, "Cannot sign in", "Cannot store the session");
        return;
    }
    reply(
        res, 200,
        JsonObject{{QStringLiteral("token"), Json(qs(token))}, {QStringLiteral("username"), Json(qs(user->username))}});
}

void ServiceServer::handleMe(const HttpRequest& req, HttpResponse& res) {
    const auto user = authenticate(req, res);
    if (!user)
        return;
    JsonObject me{{QStringLiteral("username"), Json(qs(user->username))},
                  // Answers can come as server-sent events ("stream": true on /api/ask).
                  {QStringLiteral("ask_stream"), Json(true)},
                  // Transcription takes the lecture's text in the form field "context".
                  {QStringLiteral("transcribe_context"), Json(true)}};
    // An engine on this machine decodes while the audio arrives (/api/transcribe/stream).
    const SpeechEngine& engine = m_speech->engine();
    if (engine.streams()) {
        me.insert(QStringLiteral("transcribe_stream"), Json(true));
        // The stream says when its words so far lag the audio ("event: behind").
        me.insert(QStringLiteral("stream_behind"), Json(true));
    }
    // The languages a model here hears, so the client offers only those; a remote engine hears
    // whatever its server does, and leaves the client's menu whole.
    if (const std::vector<std::string> codes = engine.languages(); !codes.empty()) {
        JsonArray languages;
        for (const std::string& code : codes)
            languages.push_back(Json(qs(code)));
        me.insert(QStringLiteral("transcribe_languages"), Json(std::move(languages)));
    }
    reply(res, 200, me);
}

void ServiceServer::handleCodeStart(const HttpRequest& req, HttpResponse& res) {
    if (!jsonBody(req, res, true))
        return;
    const std::int64_t clock = nowMs();
    std::int64_t last = m_lastAttemptMs.load();
    std::int64_t now = 0;
    do
        now = std::max(clock, last + 1);
    while (!m_lastAttemptMs.compare_exchange_weak(last, now));
    m_store.purgeExpired(now, kAttemptRetentionMs);
    const std::string address = clientAddress(req);
    const std::string authId = crypto::randomHex(kAuthIdBytes);
    for (int tries = 0; tries < 10; ++tries) {
        const std::string code = crypto::randomCode(kCodeLength);
        bool codeTaken = false;
        if (m_store.addAttempt(crypto::digestHex(authId), code, now, now + m_config.codeTtlSeconds * 1000, address,
                               kPendingAttemptsPerAddress, kMaxPendingAttempts, &codeTaken)) {
            reply(res, 200,
                  JsonObject{{QStringLiteral("code"), Json(qs(code))},
                             {QStringLiteral("auth_id"), Json(qs(authId))},
                             {QStringLiteral("expires_in"), Json(static_cast<long long>(m_config.codeTtlSeconds))}});
            return;
        }
        if (!codeTaken)
            break;
    }
    replyWriteFailure(m_store, res, "Cannot start a sign-in", "Cannot store the sign-in attempt");
}

void ServiceServer::handleCodeCheck(const HttpRequest& req, HttpResponse& res) {
    const std::string authId = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
    const auto attempt =
        isHex(authId) && authId.size() <= 128 ? m_store.attempt(crypto::digestHex(authId)) : std::nullopt;
    if (!attempt) {
        replyError(res, 404, "Unknown sign-in attempt");
        return;
    }
    auto status = [&res](const char* text) { reply(res, 200, JsonObject{{QStringLiteral("status"), Json(text)}}); };
    const bool expired = attempt->expiresMs <= nowMs();
    if (attempt->state == AttemptState::Used || expired) {
        status("expired");
        return;
    }
    if (attempt->state == AttemptState::Pending) {
        status("pending");
        return;
    }
    // Confirmed: the first check to claim it gets the one token, stored in the same transaction
    // as the claim so a process killed in between loses neither.
    const std::string token = crypto::randomHex(kTokenBytes);
    const std::int64_t now = nowMs();
    bool failed = false;
    const auto username = m_store.redeemConfirmed(crypto::digestHex(authId), crypto::digestHex(token), now,
                                                  now + m_config.tokenTtlSeconds * 1000, &failed);
    if (failed) {
        replyWriteFailure(m_store, res, "Cannot sign in", "Cannot store the session");
        return;
    }
    if (!username) {
        status("expired");
        return;
    }
    reply(res, 200,
          JsonObject{{QStringLiteral("status"), Json("confirmed")},
                     {QStringLiteral("token"), Json(qs(token))},
                     {QStringLiteral("username"), Json(qs(*username))}});
}

void ServiceServer::replyNoLanguage(HttpResponse& res, const SpeechEngine& engine, const std::string& language) {
    std::string have;
    for (const std::string& code : engine.languages())
        have += (have.empty() ? "" : ",") + code;
    replyError(res, 422, "No speech model for language \"" + loggablePath(language) + "\"; this service has: " + have);
}

void ServiceServer::replyBusy(HttpResponse& res) {
    replyError(res, 429, "A transcription for this account is still running; send one recording at a time");
    res.set_header("Retry-After", "1");
}

void ServiceServer::handleTranscribe(const HttpRequest& req, HttpResponse& res) {
    const auto user = authenticate(req, res);
    if (!user)
        return;
    if (!req.is_multipart_form_data()) {
        replyError(res, 400, "Expected a multipart form with the WAV file in \"audio\"");
        return;
    }
    if (!req.has_file("audio")) {
        replyError(res, 400, "The form has no \"audio\" file");
        return;
    }
    // Refused before anything else is looked at, so a second upload never waits for the first.
    if (m_speech->busy(user->id)) {
        replyBusy(res);
        return;
    }
    const std::string& wav = req.get_file_value("audio").content;
    const WavCheck check = checkWav(wav);
    if (!check.ok) {
        replyError(res, check.status, check.error);
        return;
    }
    // The lecture's own text: its words bias recognition.
    const std::string context = formField(req, "context");
    if (context.size() > kMaxContextBytes) {
        replyError(res, 413,
                   "The lecture text (\"context\") is larger than 64 KB; send at most its last 20000 characters");
        return;
    }
    SpeechEngine& engine = m_speech->engine();
    SpeechRequest request;
    request.language = formField(req, "language");
    if (!engine.supports(request.language)) {
        replyNoLanguage(res, engine, request.language);
        return;
    }
    // One transcription per user at a time: one account cannot take every decoder.
    const auto slot = m_speech->claim(user->id);
    if (!slot) {
        replyBusy(res);
        return;
    }
    request.wav = &wav;
    request.pcm = wav.data() + check.dataOffset;
    request.sampleCount = check.sampleCount;
    request.context = context;
    request.prompt = formField(req, "prompt");
    request.model = formField(req, "model");
    request.wait = std::chrono::milliseconds(static_cast<std::int64_t>(m_config.decoderWaitSeconds * 1000));
    request.gone = GuardedHttpServer::clientGoneCheck();
    const SpeechResult result = engine.transcribe(request);
    if (result.status != 200) {
        replyError(res, result.status, result.error);
        if (result.busy)
            res.set_header("Retry-After", "5");
        return;
    }
    reply(res, 200, JsonObject{{QStringLiteral("text"), Json(qs(result.text))}});
}

namespace {

bool writeAll(DataSink& sink, const std::string& bytes) {
    return sink.is_writable() && sink.write(bytes.data(), bytes.size());
}

// One server-sent event of a streamed transcription.
std::string transcriptEvent(const char* name, const char* field, const std::string& text) {
    return std::string("event: ") + name +
           "\ndata: " + Json(JsonObject{{QLatin1String(field), Json(qs(text))}}).dump().toStdString() + "\n\n";
}

bool isMediaType(const std::string& header, std::string_view type) {
    const std::string_view value = trimmed(std::string_view(header).substr(0, header.find(';')));
    return value.size() == type.size() && std::equal(value.begin(), value.end(), type.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

} // namespace

void ServiceServer::handleTranscribeStream(const HttpRequest& req, RequestBody* body, HttpResponse& res) {
    const auto user = authenticate(req, res);
    if (!user)
        return;
    SpeechEngine& engine = m_speech->engine();
    if (!engine.streams()) {
        replyError(res, 404, "This service does not transcribe streamed audio; send the recording to /api/transcribe");
        return;
    }
    if (!body) {
        replyError(res, 400, "Send the audio as it is captured, with Transfer-Encoding: chunked");
        return;
    }
    if (!isMediaType(req.get_header_value("Content-Type"), "application/octet-stream")) {
        replyError(res, 400,
                   "Expected a line of JSON settings and then 16 kHz mono 16-bit PCM as application/octet-stream");
        return;
    }
    // Refused before anything else is read, so a second recording never waits for the first.
    if (m_speech->busy(user->id)) {
        replyBusy(res);
        return;
    }
    // The settings line comes first; what follows it is audio.
    std::string received;
    std::size_t lineEnd = std::string::npos;
    while ((lineEnd = received.find('\n')) == std::string::npos && received.size() <= kMaxStreamSettingsBytes) {
        switch (body->read(received, kStreamIdle)) {
        case RequestBody::Read::Data:
            continue;
        case RequestBody::Read::Idle:
            replyError(res, 408, "Nothing arrived for 10 s");
            return;
        case RequestBody::Read::Gone:
            replyError(res, 400, "The client closed the connection");
            return;
        case RequestBody::Read::Malformed:
            replyError(res, 400, "The request body's chunked transfer encoding is malformed");
            return;
        case RequestBody::Read::End:
            replyError(res, 400, "The stream must start with a line of JSON settings ended by a line feed");
            return;
        }
    }
    if (lineEnd == std::string::npos || lineEnd > kMaxStreamSettingsBytes) {
        replyError(res, 413, "The settings line is larger than 80 KB");
        return;
    }
    QString parseError;
    bool overLimit = false;
    const auto settings = Json::parse(QByteArrayView(received.data(), static_cast<qsizetype>(lineEnd)),
                                      requestJsonLimits(), &parseError, &overLimit);
    if (overLimit) {
        replyError(res, 413, "The settings line is too complex: " + parseError.toStdString());
        return;
    }
    if (!settings || !settings->isObject()) {
        replyError(res, 400, "The stream must start with a line holding a JSON object of settings");
        return;
    }
    for (const char* field : {"language", "prompt", "model", "context"}) {
        const Json& value = (*settings)[QStringView(QString::fromLatin1(field))];
        if (!value.isNull() && !value.isString()) {
            replyError(res, 400, std::string("The setting \"") + field + "\" must be text");
            return;
        }
    }
    SpeechRequest request;
    request.language = (*settings)[u"language"].toString().toStdString();
    request.context = (*settings)[u"context"].toString().toStdString();
    request.prompt = (*settings)[u"prompt"].toString().toStdString();
    request.model = (*settings)[u"model"].toString().toStdString();
    if (!engine.supports(request.language)) {
        replyNoLanguage(res, engine, request.language);
        return;
    }
    if (request.context.size() > kMaxContextBytes) {
        replyError(res, 413,
                   "The lecture text (\"context\") is larger than 64 KB; send at most its last 20000 characters");
        return;
    }
    // The user's slot is held until the stream's last event is about to go out.
    auto slot = m_speech->claim(user->id);
    if (!slot) {
        replyBusy(res);
        return;
    }
    request.wait = std::chrono::milliseconds(static_cast<std::int64_t>(m_config.decoderWaitSeconds * 1000));
    request.gone = [body] { return body->gone(); };
    SpeechResult failure;
    std::shared_ptr<SpeechStream> stream = engine.startStream(request, &failure);
    if (!stream) {
        replyError(res, failure.status, failure.error);
        if (failure.busy)
            res.set_header("Retry-After", "5");
        return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    auto audio = std::make_shared<std::string>(received.substr(lineEnd + 1));
    res.set_chunked_content_provider("text/event-stream", [body, slot, stream, audio](DataSink& sink) mutable {
        const auto started = std::chrono::steady_clock::now();
        std::string last; // the words sent last
        // Frees the decoder and the user's slot before the last event, so the next utterance
        // never finds them taken.
        auto end = [&](const std::string& event) {
            stream.reset();
            slot.reset();
            writeAll(sink, event);
        };
        bool behind = false;     // as last said
        auto lastData = started; // for the idle limit when the body is read in shorter steps
        for (;;) {
            if (!audio->empty()) {
                if (stream->receivedBytes() + audio->size() > kMaxStreamAudioBytes)
                    return end(transcriptEvent("error", "error", "The recording is longer than 60 s"));
                if (!stream->write(*audio))
                    return end(transcriptEvent("error", "error", stream->error()));
                audio->clear();
            }
            if (const auto words = stream->hypothesis(); words && !words->empty() && *words != last) {
                last = *words;
                if (!writeAll(sink, transcriptEvent("partial", "text", last)))
                    return;
            }
            // Its own event, which clients that do not know it pass over (/me: "stream_behind").
            if (stream->behind() != behind) {
                behind = !behind;
                const std::string event =
                    "event: behind\ndata: " +
                    Json(JsonObject{{QStringLiteral("behind"), Json(behind)}}).dump().toStdString() + "\n\n";
                if (!writeAll(sink, event))
                    return;
            }
            if (std::chrono::steady_clock::now() - started > kStreamTotal)
                return end(transcriptEvent("error", "error", "The recording took longer than 90 s to arrive"));
            // Words decoded beside the request go out while the client is quiet too.
            const bool aside = stream->updatesAside();
            const auto read = body->read(*audio, aside ? kStreamStep : kStreamIdle);
            if (read == RequestBody::Read::Data)
                lastData = std::chrono::steady_clock::now();
            if (read == RequestBody::Read::Idle && aside && std::chrono::steady_clock::now() - lastData < kStreamIdle) {
                stream->waitForUpdate(kStreamStep);
                continue;
            }
            switch (read) {
            case RequestBody::Read::Data:
                break;
            case RequestBody::Read::End: {
                const SpeechResult result = stream->finish();
                return end(result.status == 200 ? transcriptEvent("final", "text", result.text)
                                                : transcriptEvent("error", "error", result.error));
            }
            case RequestBody::Read::Idle:
                return end(transcriptEvent("error", "error", "No audio arrived for 10 s"));
            case RequestBody::Read::Malformed:
                return end(
                    transcriptEvent("error", "error", "The request body's chunked transfer encoding is malformed"));
            case RequestBody::Read::Gone:
                // When the client has left this goes nowhere; otherwise the service is stopping.
                return end(transcriptEvent("error", "error", "The service is stopping"));
            }
        }
    });
}

void ServiceServer::handleAsk(const HttpRequest& req, HttpResponse& res) {
    if (!authenticate(req, res))
        return;
    const auto body = jsonBody(req, res, false, kMaxAskBytes);
    if (!body)
        return;
    const Json& messages = (*body)[u"messages"];
    const Json& model = (*body)[u"model"];
    if (!model.isString() || model.toString().isEmpty()) {
        replyError(res, 422, "\"model\" must be a model name");
        return;
    }
    // Only the fields a chat server needs go upstream. A user message may carry images as parts.
    JsonArray forwarded;
    int images = 0;
    if (messages.array().size() > kMaxAskMessages) {
        replyError(res, 413, "A question may carry at most " + std::to_string(kMaxAskMessages) + " messages");
        return;
    }
    if (messages.isArray()) {
        for (const Json& message : messages.array()) {
            const Json& role = message[u"role"];
            const Json& content = message[u"content"];
            const QString r = role.toString();
            if (content.array().size() > kMaxAskParts) {
                replyError(res, 413, "A message may carry at most " + std::to_string(kMaxAskParts) + " content parts");
                return;
            }
            if (content.isArray() && r == QLatin1String("user")) {
                std::optional<JsonArray> parts = contentParts(content, &images);
                if (!parts) {
                    replyError(res, 422,
                               "A message's content parts must be {\"type\": \"text\", \"text\": text} or "
                               "{\"type\": \"image_url\", \"image_url\": {\"url\": \"data:image/png;base64,...\"}}");
                    return;
                }
                forwarded.push_back(
                    JsonObject{{QStringLiteral("role"), role}, {QStringLiteral("content"), Json(std::move(*parts))}});
                continue;
            }
            if (!content.isString() ||
                (r != QLatin1String("system") && r != QLatin1String("user") && r != QLatin1String("assistant"))) {
                forwarded.clear();
                break;
            }
            forwarded.push_back(JsonObject{{QStringLiteral("role"), role}, {QStringLiteral("content"), content}});
        }
    }
    if (forwarded.empty()) {
        replyError(res, 422,
                   "\"messages\" must be a non-empty list of {\"role\": \"system\"|\"user\"|\"assistant\", "
                   "\"content\": text}");
        return;
    }
    const Json& stream = (*body)[u"stream"];
    if (stream.isBool() && stream.toBool() && !m_config.ask.baseUrl.empty()) {
        streamAnswer(res, model.toString(), Json(std::move(forwarded)), images > 0);
        return;
    }
    const UpstreamResult result =
        askUpstream(m_config, m_upstreamCalls, model.toString().toStdString(), Json(std::move(forwarded)), images > 0);
    if (result.status != 200) {
        replyError(res, result.status, result.detail);
        return;
    }
    JsonObject message{{QStringLiteral("role"), Json("assistant")},
                       {QStringLiteral("content"), Json(QString::fromStdString(result.text))}};
    JsonObject choice{{QStringLiteral("index"), Json(0)}, {QStringLiteral("message"), Json(std::move(message))}};
    reply(res, 200,
          JsonObject{{QStringLiteral("model"), model},
                     {QStringLiteral("choices"), Json(JsonArray{Json(std::move(choice))})}});
}

namespace {

// One server-sent event of a chat-completion stream.
std::string chunkEvent(const QString& model, JsonObject choice) {
    choice.insert(QStringLiteral("index"), Json(0));
    const JsonObject chunk{{QStringLiteral("object"), Json("chat.completion.chunk")},
                           {QStringLiteral("model"), Json(model)},
                           {QStringLiteral("choices"), Json(JsonArray{Json(std::move(choice))})}};
    return "data: " + Json(chunk).dump().toStdString() + "\n\n";
}

} // namespace

void ServiceServer::streamAnswer(HttpResponse& res, const QString& model, Json messages, bool hasImages) {
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider("text/event-stream", [this, model, messages = std::move(messages),
                                                           hasImages](DataSink& sink) {
        // Each piece goes to the client as the upstream writes it; a client that is gone ends the
        // upstream request too.
        const UpstreamResult result = askUpstreamStreaming(
            m_config, m_upstreamCalls, model.toStdString(), messages, hasImages,
            [&sink, &model](const std::string& piece) {
                return writeAll(
                    sink,
                    chunkEvent(model, JsonObject{{QStringLiteral("delta"),
                                                  Json(JsonObject{{QStringLiteral("content"), Json(qs(piece))}})}}));
            },
            // The model is still at work: the client hears so and does not give up on the silence.
            [&sink] { return writeAll(sink, ": keep-alive\n\n"); });
        if (result.status == 200) {
            if (writeAll(sink, chunkEvent(model, JsonObject{{QStringLiteral("delta"), Json(JsonObject{})},
                                                            {QStringLiteral("finish_reason"), Json("stop")}})))
                writeAll(sink, "data: [DONE]\n\n");
        } else if (result.status != 499) {
            // The head went out as a success: the failure travels as an error event instead.
            const JsonObject error{
                {QStringLiteral("error"), Json(JsonObject{{QStringLiteral("message"), Json(qs(result.detail))},
                                                          {QStringLiteral("code"), Json(result.status)}})}};
            writeAll(sink, "data: " + Json(error).dump().toStdString() + "\n\n");
        }
        sink.done();
    });
}

void ServiceServer::handleRate(const HttpRequest& req, HttpResponse& res) {
    const auto user = authenticate(req, res);
    if (!user)
        return;
    if (req.body.size() > kMaxJsonBytes) {
        replyError(res, 413, "Request body is larger than 1 MB");
        return;
    }
    std::string text = req.has_param("rating") ? req.get_param_value("rating") : std::string();
    // A form body is read here, under the JSON limit.
    if (!req.has_param("rating") && req.is_form())
        text = formValue(req.body, "rating").value_or(std::string());
    const bool valid = text.size() == 1 && text[0] >= '1' && text[0] <= '5';
    if (!valid) {
        replyError(res, 422, "rating must be a whole number from 1 to 5");
        return;
    }
    if (!m_store.addRating(user->id, text[0] - '0', util::utcNowIso().toStdString())) {
        replyWriteFailure(m_store, res, "Cannot store the rating", "Cannot store the rating");
        return;
    }
    reply(res, 200, JsonObject{{QStringLiteral("status"), Json("ok")}});
}

} // namespace lectaro::svc
