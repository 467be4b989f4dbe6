#pragma once

#include "core/client/ApiRequest.h"
#include "core/util/Json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace lectaro::client {

// Either an endpoint's reply fields or the failure's message text. Like ApiResult, blocking
// callers get it back as a value on their own thread.
template <typename T> class Result {
public:
    Result(T value) : m_value(std::move(value)) {}
    Result(ServiceError error) : m_value(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(m_value); }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<T>(m_value); }
    const QString& error() const { return std::get<ServiceError>(m_value).message; }

private:
    std::variant<T, ServiceError> m_value;
};

struct LoginReply {
    QString token; // never empty
};

struct AccountReply {
    QString username;       // "" when the reply has none
    bool askStream = false; // the service offers answers as server-sent events ("ask_stream": true)
    // The service takes the lecture's text with each transcription ("transcribe_context": true).
    bool transcribeContext = false;
    // The service transcribes an utterance while it is being sent ("transcribe_stream": true).
    bool transcribeStream = false;
    // That stream says when its words so far lag the audio ("stream_behind": true).
    bool streamBehind = false;
    // The language codes the service transcribes ("transcribe_languages"); nothing when it does not
    // say, and then every language is sent as before.
    std::optional<QStringList> transcribeLanguages;
};

struct TelegramLoginStart {
    QString code;   // what the user sends to the bot
    QString authId; // names this sign-in attempt in checkTelegramLogin()
};

struct TelegramLoginCheck {
    bool confirmed = false; // status == "confirmed"; anything else means not yet
    QString status;         // as received ("" when absent)
    QString token;          // set (never empty) only when confirmed
    QString username;       // "" when absent or not confirmed
};

struct TranscribeReply {
    QString text; // untrimmed; "" when the reply has none
};

struct AskReply {
    QString content; // choices[0].message.content, untrimmed
};

// Receives the words heard so far each time they change; returns false to end the request.
using TranscriptProgress = std::function<bool(const QString& textSoFar)>;
// Receives whether the service's words so far lag the audio, each time that changes.
using BehindProgress = std::function<void(bool behind)>;
// Receives the answer's text so far each time more of it arrived; returns false to stop the stream
// (the answer is no longer wanted).
using AnswerProgress = std::function<bool(const QString& textSoFar)>;

// The connection to one lectaro-service: its address and, once signed in, the session token that
// the calls needing one send as a bearer token (the token is never logged, printed or shown in an
// error). A copy is cheap and independent, so workers take their own. Every call is blocking (never
// make one on a window's event-loop thread) and uses the default time limits unless it says.
class ServiceClient {
public:
    // `baseUrl` empty: the configured service address (config::authServer()).
    explicit ServiceClient(QString baseUrl = {}) : m_baseUrl(std::move(baseUrl)) {}
    // The same service, signed in with `token`.
    ServiceClient withToken(QString token) const;

    // POST /login {"username", "password"}, without the token; a reply without a text `token` is a
    // failure.
    Result<LoginReply> login(const QString& username, const QString& password) const;
    // GET /me; success confirms the token.
    Result<AccountReply> account() const;
    // POST /tg-auth/start {}, without the token; `code` and `auth_id` are both required.
    Result<TelegramLoginStart> startTelegramLogin() const;
    // GET /tg-auth/check/<authId> (the id appended unchanged), without the token; a confirmed reply
    // without a token is a failure.
    Result<TelegramLoginCheck> checkTelegramLogin(const QString& authId) const;
    // POST /api/transcribe as a multipart form: language ("en" when empty), that language's hint,
    // the transcription model, the lecture's text as "context" when one is given (only to a service
    // that takes it), then the WAV bytes as "audio.wav".
    Result<TranscribeReply> transcribe(const QByteArray& wav, const QString& language,
                                       const std::optional<QString>& context = {}) const;
    // POST /api/transcribe/stream: the body (chunked) is one line of JSON with the language ("en"
    // when empty), its hint, the transcription model and the lecture's text as "context" when one is
    // given, then `audio` (16 kHz mono 16-bit little-endian samples) as it is appended, up to its
    // finish(). "partial" events go to `progress`; the "final" event's text is the reply. An "error"
    // event, a stream that ends without a final, a broken connection or an error status is a failure.
    // "behind" events go to `behind` when it is given.
    Result<TranscribeReply> transcribeStreaming(const std::shared_ptr<StreamBody>& audio, const QString& language,
                                                const TranscriptProgress& progress,
                                                const std::optional<QString>& context = {},
                                                const BehindProgress& behind = {}) const;
    // POST /api/ask {"messages", "model"}; any reply other than choices[0].message.content as text
    // is a failure.
    Result<AskReply> ask(const util::JsonArray& messages) const;
    // POST /api/ask {"messages", "model", "stream": true}: the answer arrives as server-sent events
    // of chat-completion chunks (choices[0].delta.content) up to "data: [DONE]", and `progress` sees
    // it grow. A service that answers with a whole JSON reply instead is read as ask() reads it. A
    // stream that breaks off, carries an error event or is not readable is a failure.
    Result<AskReply> askStreaming(const util::JsonArray& messages, const AnswerProgress& progress) const;
    // POST /rate_session?rating=<rating> {}; the reply carries nothing the program uses.
    // `timeoutSeconds` limits the connect, each read and the whole request (the close waits only
    // briefly for it).
    ApiResult rateSession(int rating, double timeoutSeconds = 30) const;

private:
    // A request to `endpoint` of this service; `signedIn` sends the token.
    ApiRequest request(const QString& endpoint, bool signedIn) const;

    QString m_baseUrl;
    QString m_token;
};

} // namespace lectaro::client
