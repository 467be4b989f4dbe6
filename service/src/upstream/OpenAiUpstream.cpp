#include "upstream/OpenAiUpstream.h"

#include "upstream/UpstreamHttp.h"

#include "core/net/EventStream.h"

#include <algorithm>

namespace lectaro::svc {

using util::Json;
using util::JsonObject;

namespace {

constexpr std::size_t kMaxMessageChars = 500;

std::string shorten(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.size() > kMaxMessageChars) {
        text.resize(kMaxMessageChars);
        // Do not cut a UTF-8 sequence in half.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
            text.pop_back();
        if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80))
            text.pop_back();
        text += "...";
    }
    return text;
}

bool isContinuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Appends `text` to `out` with the runs that withoutSecrets names masked; the end of the text it
// read. With `holdTail` it stops where the text ends in the start of a key, which more text could
// complete.
std::size_t maskInto(const std::string& text, const std::vector<std::string>& secrets, bool holdTail,
                     std::string& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t masked = 0; // the longest run from i that gives a key away
        bool reachesEnd = false;
        for (const std::string& secret : secrets) {
            if (text[i] != secret.front())
                continue;
            std::size_t n = 0;
            while (n < secret.size() && i + n < text.size() && secret[n] == text[i + n])
                ++n;
            reachesEnd = reachesEnd || (i + n == text.size() && n < secret.size());
            // Whole characters only, so what is left stays valid UTF-8.
            while (n > 0 && i + n < text.size() && isContinuation(text[i + n]))
                --n;
            if (n >= std::min(kMinSecretRun, secret.size()))
                masked = std::max(masked, n);
        }
        if (holdTail && reachesEnd)
            return i;
        if (masked > 0) {
            out += "***";
            i += masked;
        } else {
            out += text[i];
            ++i;
        }
    }
    return text.size();
}

} // namespace

std::string joinUrl(const std::string& base, const char* path) {
    std::string url = base;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url + path;
}

std::optional<Json> parseBody(const std::string& body) {
    return Json::parse(QByteArrayView(body.data(), static_cast<qsizetype>(body.size())));
}

UpstreamResult failure(int status, std::string detail) {
    return UpstreamResult{status, std::move(detail), {}};
}

std::optional<UpstreamResult> upstreamFailure(const char* what, const HttpReply& reply) {
    if (reply.cancelled)
        return failure(503, kStoppingDetail);
    if (!reply.reached)
        return failure(502, std::string(what) + " server cannot be reached: " + reply.error);
    if (reply.status < 200 || reply.status >= 300)
        return failure(502, std::string(what) + " server failed (HTTP " + std::to_string(reply.status) +
                                "): " + upstreamErrorMessage(reply.status, reply.body));
    return std::nullopt;
}

UpstreamResult cleaned(UpstreamResult result, const std::vector<std::string>& secrets) {
    result.detail = withoutSecrets(result.detail, secrets);
    result.text = withoutSecrets(result.text, secrets);
    return result;
}

std::vector<std::string> configuredSecrets(const ServiceConfig& cfg) {
    std::vector<std::string> secrets;
    for (const std::string* key : {&cfg.ask.apiKey, &cfg.transcribe.apiKey}) {
        if (!key->empty() && std::find(secrets.begin(), secrets.end(), *key) == secrets.end())
            secrets.push_back(*key);
    }
    return secrets;
}

std::string withoutSecrets(const std::string& text, const std::vector<std::string>& secrets) {
    if (secrets.empty())
        return text;
    std::string out;
    out.reserve(text.size());
    maskInto(text, secrets, false, out);
    return out;
}

std::string SecretFilter::feed(const std::string& piece) {
    const std::string text = m_held + piece;
    std::string out;
    const std::size_t used = maskInto(text, m_secrets, true, out);
    m_held = text.substr(used);
    return out;
}

std::string SecretFilter::finish() {
    std::string out = withoutSecrets(m_held, m_secrets);
    m_held.clear();
    return out;
}

std::string upstreamErrorMessage(long status, const std::string& body) {
    if (const auto json = parseBody(body); json && json->isObject()) {
        const Json& error = (*json)[u"error"];
        for (const Json* candidate : {&error[u"message"], &error, &(*json)[u"detail"], &(*json)[u"message"]}) {
            if (candidate->isString() && !candidate->toString().isEmpty())
                return shorten(candidate->toString().toStdString());
        }
        if (!(*json)[u"detail"].isNull())
            return shorten((*json)[u"detail"].dump().toStdString());
    }
    if (body.find_first_not_of(" \r\n\t") != std::string::npos)
        return shorten(body);
    return "HTTP " + std::to_string(status);
}

namespace {

// A whole reply of the upstream: the answer, or the failure the client sees. With `onText` the
// answer also goes on as one piece.
UpstreamResult finishAsk(const HttpReply& reply, const std::string& upstreamModel, bool hasImages,
                         const std::vector<std::string>& secrets,
                         const std::function<bool(const std::string&)>* onText) {
    // A text-only model rejects image parts as a bad request; say so instead of passing on a 502.
    if (hasImages && reply.reached &&
        (reply.status == 400 || reply.status == 404 || reply.status == 415 || reply.status == 422))
        return failure(422, "The language model \"" + upstreamModel + "\" cannot take images (HTTP " +
                                std::to_string(reply.status) + "): " + upstreamErrorMessage(reply.status, reply.body) +
                                ". Set \"vision_model\" in service.json to a model that can, or clear the capture.");
    if (auto failed = upstreamFailure("The language model", reply))
        return *failed;

    const auto json = parseBody(reply.body);
    const Json* content = nullptr;
    if (json && (*json)[u"choices"].isArray() && !(*json)[u"choices"].array().empty())
        content = &(*json)[u"choices"].array().front()[u"message"][u"content"];
    if (!content || !content->isString())
        return failure(502, "The language model server sent a reply without choices[0].message.content");
    std::string text = withoutSecrets(content->toString().toStdString(), secrets);
    if (onText && !text.empty() && !(*onText)(text))
        return failure(499, "The client closed the connection");
    return UpstreamResult{200, {}, std::move(text)};
}

UpstreamResult askUpstreamWith(const ServiceConfig& cfg, UpstreamCalls& calls, const std::string& model,
                               const Json& messages, bool hasImages, const std::vector<std::string>& secrets,
                               const std::function<bool(const std::string&)>* onText,
                               const std::function<bool()>* onKeepAlive) {
    if (cfg.ask.baseUrl.empty())
        return failure(503, "No language model is configured: set \"upstream_url\" (and \"upstream_api_key\") in the "
                            "service's configuration file, or LECTARO_UPSTREAM_URL and LECTARO_UPSTREAM_API_KEY in its "
                            "environment, to an OpenAI-compatible server");
    const std::string upstreamModel = hasImages && !cfg.visionModel.empty() ? cfg.visionModel : cfg.mapModel(model);
    JsonObject body{{QStringLiteral("model"), Json(QString::fromStdString(upstreamModel))},
                    {QStringLiteral("messages"), messages}};
    if (onText)
        body.insert(QStringLiteral("stream"), Json(true));
    const QByteArray payload = Json(std::move(body)).dump();
    const std::string url = joinUrl(cfg.ask.baseUrl, "/chat/completions");
    if (!onText)
        return finishAsk(postJson(calls, url, cfg.ask.apiKey, payload.toStdString(), cfg.upstreamTimeoutSeconds),
                         upstreamModel, hasImages, secrets, nullptr);

    // The upstream's chunks are read as they come; each piece of text goes on at once and is not
    // kept here (only what might be the start of a key waits for the next piece).
    SecretFilter filter(secrets);
    std::size_t passedOn = 0;
    bool sawEvent = false;
    bool done = false;
    bool clientGone = false;
    std::optional<std::string> fault;
    net::EventStreamReader reader([&](const QByteArray& data) {
        sawEvent = true;
        if (data.trimmed() == "[DONE]") {
            done = true;
            return false;
        }
        const auto chunk = Json::parse(data);
        if (!chunk || !chunk->isObject()) {
            fault = "The language model server sent an answer piece that is not JSON";
            return false;
        }
        if (!(*chunk)[u"error"].isNull()) {
            fault = "The language model server failed: " + upstreamErrorMessage(200, data.toStdString());
            return false;
        }
        const util::JsonArray& choices = (*chunk)[u"choices"].array();
        if (choices.empty())
            return true;
        const Json& delta = choices.front()[u"delta"][u"content"];
        if (delta.isString() && !delta.toString().isEmpty()) {
            const std::string piece = delta.toString().toStdString();
            passedOn += piece.size();
            if (passedOn > kMaxUpstreamReplyBytes) {
                fault = "The language model's answer is longer than " +
                        std::to_string(kMaxUpstreamReplyBytes / (1024 * 1024)) + " MB; the rest was not read";
                return false;
            }
            if (const std::string safe = filter.feed(piece); !safe.empty() && !(*onText)(safe)) {
                clientGone = true;
                return false;
            }
        }
        if (choices.front()[u"finish_reason"].isString())
            done = true;
        return true;
    });
    reader.setCommentFn([&](const QByteArray&) {
        if ((*onKeepAlive)())
            return true;
        clientGone = true;
        return false;
    });
    bool streamed = false;
    const HttpReply reply = postJsonStreaming(
        calls, url, cfg.ask.apiKey, payload.toStdString(), cfg.upstreamTimeoutSeconds,
        [&reader](const char* data, std::size_t size) {
            return reader.feed(QByteArrayView(data, static_cast<qsizetype>(size)));
        },
        &streamed);
    if (!streamed)
        return finishAsk(reply, upstreamModel, hasImages, secrets, onText); // an upstream that answers whole
    if (clientGone)
        return failure(499, "The client closed the connection");
    if (reply.cancelled)
        return failure(503, kStoppingDetail);
    if (fault)
        return failure(502, *fault);
    if (reader.lineTooLong())
        return failure(502, "The language model server sent an answer line that is too long");
    if (!done) {
        if (!reply.reached)
            return failure(502, "The language model server broke off its answer: " + reply.error);
        if (!sawEvent)
            return failure(502, "The language model server broke off its answer");
        return failure(502, "The language model server ended its answer before it was complete");
    }
    if (const std::string rest = filter.finish(); !rest.empty() && !(*onText)(rest))
        return failure(499, "The client closed the connection");
    return UpstreamResult{200, {}, {}};
}

} // namespace

UpstreamResult askUpstream(const ServiceConfig& cfg, UpstreamCalls& calls, const std::string& model,
                           const Json& messages, bool hasImages) {
    const std::vector<std::string> secrets = configuredSecrets(cfg);
    return cleaned(askUpstreamWith(cfg, calls, model, messages, hasImages, secrets, nullptr, nullptr), secrets);
}

UpstreamResult askUpstreamStreaming(const ServiceConfig& cfg, UpstreamCalls& calls, const std::string& model,
                                    const Json& messages, bool hasImages,
                                    const std::function<bool(const std::string&)>& onText,
                                    const std::function<bool()>& onKeepAlive) {
    const std::vector<std::string> secrets = configuredSecrets(cfg);
    return cleaned(askUpstreamWith(cfg, calls, model, messages, hasImages, secrets, &onText, &onKeepAlive), secrets);
}

} // namespace lectaro::svc
