#include "core/client/ServiceClient.h"

#include "core/config/Constants.h"
#include "core/net/EventStream.h"

#include <memory>

#include <algorithm>
#include <optional>

namespace lectaro::client {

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

} // namespace

ServiceClient ServiceClient::withToken(QString token) const {
    ServiceClient signedIn = *this;
    signedIn.m_token = std::move(token);
    return signedIn;
}

ApiRequest ServiceClient::request(const QString& endpoint, bool signedIn) const {
    ApiRequest r;
    r.endpoint = endpoint;
    r.baseUrl = m_baseUrl;
    if (signedIn)
        r.token = m_token;
    return r;
}

Result<LoginReply> ServiceClient::login(const QString& username, const QString& password) const {
    ApiRequest r = request(QStringLiteral("/login"), false);
    r.data = JsonObject{{QStringLiteral("username"), username}, {QStringLiteral("password"), password}};
    const ApiResult result = apiCall(r);
    if (!result)
        return ServiceError{result.error()};
    const std::optional<QString> token = tokenOf(result.value());
    if (!token)
        return missingMember("token");
    return LoginReply{*token};
}

Result<AccountReply> ServiceClient::account() const {
    const ApiRequest r = request(QStringLiteral("/me"), true);
    const ApiResult result = apiCall(r);
    if (!result)
        return ServiceError{result.error()};
    const Json& askStream = result.value()[u"ask_stream"];
    const Json& transcribeContext = result.value()[u"transcribe_context"];
    const Json& transcribeStream = result.value()[u"transcribe_stream"];
    AccountReply reply{optionalText(result.value(), "username"),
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

Result<TelegramLoginStart> ServiceClient::startTelegramLogin() const {
    ApiRequest r = request(QStringLiteral("/tg-auth/start"), false);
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
    return TelegramLoginStart{*code, *authId};
}

Result<TelegramLoginCheck> ServiceClient::checkTelegramLogin(const QString& authId) const {
    const ApiResult result = apiCall(request(QStringLiteral("/tg-auth/check/") + authId, false));
    if (!result)
        return ServiceError{result.error()};
    TelegramLoginCheck reply;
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

Result<TranscribeReply> ServiceClient::transcribe(const QByteArray& wav, const QString& language,
                                                  const std::optional<QString>& context) const {
    const QString code = language.isEmpty() ? QString::fromLatin1(config::DEFAULT_TRANSCRIPTION_LANGUAGE) : language;
    ApiRequest r = request(QStringLiteral("/api/transcribe"), true);
    r.data = JsonObject{{QStringLiteral("language"), code},
                        {QStringLiteral("prompt"), config::transcriptionHint(code)},
                        {QStringLiteral("model"), QString::fromLatin1(config::TRANSCRIPTION_MODEL)}};
    if (context)
        r.data->insert(QStringLiteral("context"), *context);
    r.files.push_back(FilePart{QStringLiteral("audio"), QStringLiteral("audio.wav"), wav, QStringLiteral("audio/wav")});
    const ApiResult result = apiCall(r);
    if (!result)
        return ServiceError{result.error()};
    return TranscribeReply{optionalText(result.value(), "text")};
}

Result<TranscribeReply> ServiceClient::transcribeStreaming(const std::shared_ptr<StreamBody>& audio,
                                                           const QString& language, const TranscriptProgress& progress,
                                                           const std::optional<QString>& context,
                                                           const BehindProgress& behind) const {
    const QString code = language.isEmpty() ? QString::fromLatin1(config::DEFAULT_TRANSCRIPTION_LANGUAGE) : language;
    JsonObject head{{QStringLiteral("language"), code},
                    {QStringLiteral("prompt"), config::transcriptionHint(code)},
                    {QStringLiteral("model"), QString::fromLatin1(config::TRANSCRIPTION_MODEL)}};
    if (context)
        head.insert(QStringLiteral("context"), *context);
    // The header line goes first, ahead of whatever audio is already waiting.
    audio->prepend(Json(head).dump() + '\n');
    ApiRequest r = request(QStringLiteral("/api/transcribe/stream"), true);
    r.streamBody = audio;
    r.headers = {"Content-Type: application/octet-stream", "Accept: text/event-stream"};

    std::optional<QString> finalText;
    std::optional<QString> fault;
    bool stopped = false;
    net::EventStreamReader* readerPtr = nullptr;
    net::EventStreamReader reader([&](const QByteArray& data) {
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

Result<AskReply> ServiceClient::ask(const util::JsonArray& messages) const {
    ApiRequest r = request(QStringLiteral("/api/ask"), true);
    r.data = JsonObject{{QStringLiteral("messages"), Json(messages)},
                        {QStringLiteral("model"), QString::fromLatin1(config::ANSWER_MODEL)}};
    const ApiResult result = apiCall(r);
    if (!result)
        return ServiceError{result.error()};
    return askReplyOf(result.value());
}

Result<AskReply> ServiceClient::askStreaming(const util::JsonArray& messages, const AnswerProgress& progress) const {
    ApiRequest r = request(QStringLiteral("/api/ask"), true);
    r.data = JsonObject{{QStringLiteral("messages"), Json(messages)},
                        {QStringLiteral("model"), QString::fromLatin1(config::ANSWER_MODEL)},
                        {QStringLiteral("stream"), true}};

    QString text;
    bool finished = false;
    bool stopped = false;
    std::optional<QString> fault;
    net::EventStreamReader reader([&](const QByteArray& data) {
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

ApiResult ServiceClient::rateSession(int rating, double timeoutSeconds) const {
    ApiRequest r = request(QStringLiteral("/rate_session?rating=") + QString::number(rating), true);
    r.timeoutSeconds = timeoutSeconds;
    r.deadlineSeconds = std::min(r.deadlineSeconds, timeoutSeconds); // the whole request, too
    r.data = JsonObject{};
    return apiCall(r);
}

} // namespace lectaro::client
