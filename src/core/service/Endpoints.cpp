#include "core/service/Endpoints.h"

#include "core/config/Constants.h"
#include "core/service/EventStream.h"

#include <memory>

#include <algorithm>
#include <optional>

namespace lectaro::service {

namespace {

using util::Json;
using util::JsonObject;

ServiceError missingField(const QString& what) {
    return ServiceError{QStringLiteral("Unexpected reply from the server: no %1").arg(what)};
}

ServiceError missingMember(const char* key) {
    return missingField(QLatin1Char('"') + QString::fromLatin1(key) + QLatin1Char('"'));
}

// A member that must hold a non-empty text (a number is taken as its JSON text).
std::optional<QString> requiredText(const Json& reply, const char* key) {
    const Json& value = reply[QString::fromLatin1(key)];
    QString text;
    if (value.isString())
        text = value.toString();
    else if (value.isNumber())
        text = QString::fromLatin1(value.dump());
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// The session token: a non-empty text; anything else would sign the user in with nothing.
std::optional<QString> tokenOf(const Json& reply) {
    const Json& value = reply[u"token"];
    if (!value.isString() || value.toString().isEmpty())
        return std::nullopt;
    return value.toString();
}

// A member read as text, "" when absent or not text.
QString optionalText(const Json& reply, const char* key) {
    return reply[QString::fromLatin1(key)].toString();
}

ApiRequest request(const QString& endpoint, const QString& baseUrl) {
    ApiRequest r;
    r.endpoint = endpoint;
    r.baseUrl = baseUrl;
    return r;
}

} // namespace

Result<LoginReply> login(const QString& username, const QString& password, const QString& baseUrl) {
    ApiRequest r = request(QStringLiteral("/login"), baseUrl);
    r.data = JsonObject{{QStringLiteral("username"), username}, {QStringLiteral("password"), password}};
    const ApiResult result = apiCall(r);
    if (!result)
        return ServiceError{result.error()};
    const std::optional<QString> token = tokenOf(result.value());
    if (!token)
        return missingMember("token");
    return LoginReply{*token};
}

Result<MeReply> me(const QString& token, const QString& baseUrl) {
    ApiRequest r = request(QStringLiteral("/me"), baseUrl);
    r.token = token;
    const ApiResult result = apiCall(r);
    if (!result)
        return ServiceError{result.error()};
    const Json& askStream = result.value()[u"ask_stream"];
    const Json& transcribeContext = result.value()[u"transcribe_context"];
    const Json& transcribeStream = result.value()[u"transcribe_stream"];
    MeReply reply{optionalText(result.value(), "username"),
                  askStream.isBool() && askStream.toBool(),
                  transcribeContext.isBool() && transcribeContext.toBool(),
                  transcribeStream.isBool() && transcribeStream.toBool(),
                  false,
                  std::nullopt};
    const Json& streamBehind = result.value()[u"stream_behind"];
    reply.streamBehind = streamBehind.isBool() && streamBehind.toBool();
    // Only a list of texts counts; anything else is read as the service not saying.
    const Json& languages = result.value()[u"transcribe_languages"];
    if (languages.isArray()) {
        QStringList codes;
        bool texts = true;
        for (const Json& code : languages.array())
            if (code.isString())
                codes << code.toString().trimmed().toLower();
            else
                texts = false;
        if (texts)
            reply.transcribeLanguages = codes;
    }
    return reply;
}

Result<TgAuthStartReply> tgAuthStart(const QString& baseUrl) {
    ApiRequest r = request(QStringLiteral("/tg-auth/start"), baseUrl);
    r.data = JsonObject{};
    const ApiResult result = apiCall(r);
    if (!result)
        return ServiceError{result.error()};
    const std::optional<QString> code = requiredText(result.value(), "code");
    if (!code)
        return missingMember("code");
    const std::optional<QString> authId = requiredText(result.value(), "auth_id");
    if (!authId)
        return missingMember("auth_id");
    return TgAuthStartReply{*code, *authId};
}

Result<TgAuthCheckReply> tgAuthCheck(const QString& authId, const QString& baseUrl) {
    const ApiResult result = apiCall(request(QStringLiteral("/tg-auth/check/") + authId, baseUrl));
    if (!result)
        return ServiceError{result.error()};
    TgAuthCheckReply reply;
    reply.status = optionalText(result.value(), "status");
    reply.confirmed = reply.status == QLatin1String("confirmed");
    if (!reply.confirmed)
        return reply;
    const std::optional<QString> token = tokenOf(result.value());
    if (!token)
        return missingMember("token");
    reply.token = *token;
    reply.username = optionalText(result.value(), "username");
    return reply;
}

Result<TranscribeReply> transcribe(const QString& token, const QByteArray& wav, const QString& language,
                                   const QString& baseUrl, const std::optional<QString>& context) {
    const QString code = language.isEmpty() ? QString::fromLatin1(config::DEFAULT_TRANSCRIPTION_LANGUAGE) : language;
    ApiRequest r = request(QStringLiteral("/api/transcribe"), baseUrl);
    r.token = token;
    r.data = JsonObject{{QStringLiteral("language"), code},
                        {QStringLiteral("prompt"), config::whisperPrompt(code)},
                        {QStringLiteral("model"), QString::fromLatin1(config::TRANSCRIPTION_MODEL)}};
    if (context)
        r.data->insert(QStringLiteral("context"), *context);
    r.files.push_back(FilePart{QStringLiteral("audio"), QStringLiteral("audio.wav"), wav, QStringLiteral("audio/wav")});
    const ApiResult result = apiCall(r);
    if (!result)
        return ServiceError{result.error()};
    return TranscribeReply{optionalText(result.value(), "text")};
}

Result<TranscribeReply> transcribeStream(const QString& token, const std::shared_ptr<StreamBody>& audio,
                                         const QString& language, const TranscriptProgress& progress,
                                         const QString& baseUrl, const std::optional<QString>& context,
                                         const BehindProgress& behind) {
    const QString code = language.isEmpty() ? QString::fromLatin1(config::DEFAULT_TRANSCRIPTION_LANGUAGE) : language;
    JsonObject head{{QStringLiteral("language"), code},
                    {QStringLiteral("prompt"), config::whisperPrompt(code)},
                    {QStringLiteral("model"), QString::fromLatin1(config::TRANSCRIPTION_MODEL)}};
    if (context)
        head.insert(QStringLiteral("context"), *context);
    // The header line goes first, ahead of whatever audio is already waiting.
    audio->prepend(Json(head).dump() + '\n');
    ApiRequest r = request(QStringLiteral("/api/transcribe/stream"), baseUrl);
    r.token = token;
    r.streamBody = audio;
    r.headers = {"Content-Type: application/octet-stream", "Accept: text/event-stream"};

    std::optional<QString> finalText;
    std::optional<QString> fault;
    bool stopped = false;
    EventStreamReader* readerPtr = nullptr;
    EventStreamReader reader([&](const QByteArray& data) {
        const QByteArray& name = readerPtr->eventName();
        const std::optional<Json> event = Json::parse(data);
        if (!event || !event->isObject()) {
            fault = QStringLiteral("Unexpected reply from the server: a transcription event that is not a JSON object");
            return false;
        }
        if (name == "error") {
            const Json& error = (*event)[u"error"];
            fault = error.isString() ? error.toString() : QStringLiteral("The transcription stream failed");
            return false;
        }
        const Json& text = (*event)[u"text"];
        if (name == "final") {
            finalText = text.isString() ? text.toString() : QString();
            return false; // nothing after it counts
        }
        if (name == "behind" && behind) {
            const Json& lagging = (*event)[u"behind"];
            behind(lagging.isBool() && lagging.toBool());
            return true;
        }
        if (name == "partial" && text.isString() && progress && !progress(text.toString())) {
            stopped = true;
            return false;
        }
        return true;
    });
    readerPtr = &reader;
    bool streamed = false;
    const ApiResult result = apiCallStreaming(
        r, [&reader](QByteArrayView bytes) { return reader.feed(bytes); }, &streamed);
    if (finalText)
        return TranscribeReply{*finalText}; // a transfer the final event ended early is complete
    if (stopped)
        return ServiceError{QStringLiteral("Request cancelled")};
    if (fault)
        return ServiceError{*fault};
    if (!result)
        return ServiceError{result.error()};
    if (!streamed)
        return missingField(QStringLiteral("transcription stream"));
    return ServiceError{QStringLiteral("The transcription stream ended before its final text")};
}

namespace {

// choices[0].message.content of a whole chat-completion reply.
Result<AskReply> askReplyOf(const Json& reply) {
    const Json& choices = reply[u"choices"];
    if (!choices.isArray() || choices.array().empty())
        return missingField(QStringLiteral("choices[0].message.content"));
    const Json& content = choices.array().front()[u"message"][u"content"];
    if (!content.isString())
        return missingField(QStringLiteral("choices[0].message.content"));
    return AskReply{content.toString()};
}

} // namespace

Result<AskReply> ask(const QString& token, const util::JsonArray& messages, const QString& baseUrl) {
    ApiRequest r = request(QStringLiteral("/api/ask"), baseUrl);
    r.token = token;
    r.data = JsonObject{{QStringLiteral("messages"), Json(messages)},
                        {QStringLiteral("model"), QString::fromLatin1(config::ANSWER_MODEL)}};
    const ApiResult result = apiCall(r);
    if (!result)
        return ServiceError{result.error()};
    return askReplyOf(result.value());
}

Result<AskReply> askStreaming(const QString& token, const util::JsonArray& messages, const AnswerProgress& progress,
                              const QString& baseUrl) {
    ApiRequest r = request(QStringLiteral("/api/ask"), baseUrl);
    r.token = token;
    r.data = JsonObject{{QStringLiteral("messages"), Json(messages)},
                        {QStringLiteral("model"), QString::fromLatin1(config::ANSWER_MODEL)},
                        {QStringLiteral("stream"), true}};

    QString text;
    bool finished = false;
    bool stopped = false;
    std::optional<QString> fault;
    EventStreamReader reader([&](const QByteArray& data) {
        if (data.trimmed() == "[DONE]") {
            finished = true;
            return false; // nothing after it counts
        }
        const std::optional<Json> chunk = Json::parse(data);
        if (!chunk || !chunk->isObject()) {
            fault = QStringLiteral("Unexpected reply from the server: an answer piece that is not a JSON object");
            return false;
        }
        const Json& error = (*chunk)[u"error"];
        if (!error.isNull()) {
            const Json& message = error[u"message"];
            fault = message.isString() ? message.toString()
                    : error.isString() ? error.toString()
                                       : QString::fromLatin1(error.dump());
            return false;
        }
        const util::JsonArray& choices = (*chunk)[u"choices"].array();
        static const Json none;
        const Json& choice = choices.empty() ? none : choices.front();
        const Json& delta = choice[u"delta"][u"content"];
        if (delta.isString() && !delta.toString().isEmpty()) {
            text += delta.toString();
            if (progress && !progress(text)) {
                stopped = true;
                return false;
            }
        }
        if (choice[u"finish_reason"].isString())
            finished = true; // some servers end without [DONE]
        return true;
    });
    bool streamed = false;
    const ApiResult result = apiCallStreaming(
        r, [&reader](QByteArrayView bytes) { return reader.feed(bytes); }, &streamed);
    if (!streamed) {
        if (!result)
            return ServiceError{result.error()};
        return askReplyOf(result.value()); // a service that answers whole
    }
    if (stopped)
        return ServiceError{QStringLiteral("Request cancelled")};
    if (fault)
        return ServiceError{*fault};
    if (reader.lineTooLong())
        return ServiceError{
            QStringLiteral("Unexpected reply from the server: a line of the answer stream is too long")};
    if (finished)
        return AskReply{text}; // a transfer the [DONE] ended early is complete all the same
    if (!result)
        return ServiceError{result.error()};
    return ServiceError{QStringLiteral("The server's answer stopped before it was complete")};
}

ApiResult rateSession(const QString& token, int rating, const QString& baseUrl, double timeoutSeconds) {
    ApiRequest r = request(QStringLiteral("/rate_session?rating=") + QString::number(rating), baseUrl);
    r.token = token;
    r.timeoutSeconds = timeoutSeconds;
    r.deadlineSeconds = std::min(r.deadlineSeconds, timeoutSeconds); // the whole request, too
    r.data = JsonObject{};
    return apiCall(r);
}

} // namespace lectaro::service
