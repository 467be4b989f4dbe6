#include "OpenAiUpstream.h"

#include "TranscriptFilter.h"
#include "UpstreamHttp.h"

namespace lectaro::svc {

using util::Json;
using util::JsonObject;

namespace {

constexpr std::size_t kMaxMessageChars = 500;

std::string joinUrl(const std::string& base, const char* path) {
    std::string url = base;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url + path;
}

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

std::optional<Json> parseBody(const std::string& body) {
    return Json::parse(QByteArrayView(body.data(), static_cast<qsizetype>(body.size())));
}

UpstreamResult failure(int status, std::string detail) {
    return UpstreamResult{status, std::move(detail), {}};
}

// Turns a transport failure or an error status into the 502 the client sees.
std::optional<UpstreamResult> upstreamFailure(const char* what, const HttpReply& reply) {
    if (!reply.reached)
        return failure(502, std::string(what) + " server cannot be reached: " + reply.error);
    if (reply.status < 200 || reply.status >= 300)
        return failure(502, std::string(what) + " server failed (HTTP " + std::to_string(reply.status) +
                                "): " + upstreamErrorMessage(reply.status, reply.body));
    return std::nullopt;
}

} // namespace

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

UpstreamResult askUpstream(const ServiceConfig& cfg, const std::string& model, const Json& messages, bool hasImages) {
    if (cfg.ask.baseUrl.empty())
        return failure(503, "No language model is configured: set \"upstream_url\" (and \"upstream_api_key\") in the "
                            "service's configuration file, or LECTARO_UPSTREAM_URL and LECTARO_UPSTREAM_API_KEY in its "
                            "environment, to an OpenAI-compatible server");
    const std::string upstreamModel = hasImages && !cfg.visionModel.empty() ? cfg.visionModel : cfg.mapModel(model);
    JsonObject body{{QStringLiteral("model"), Json(QString::fromStdString(upstreamModel))},
                    {QStringLiteral("messages"), messages}};
    const QByteArray payload = Json(std::move(body)).dump();
    const HttpReply reply = postJson(joinUrl(cfg.ask.baseUrl, "/chat/completions"), cfg.ask.apiKey,
                                     payload.toStdString(), cfg.upstreamTimeoutSeconds);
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
    return UpstreamResult{200, {}, content->toString().toStdString()};
}

UpstreamResult transcribeUpstream(const ServiceConfig& cfg, const std::string& model, const std::string& language,
                                  const std::string& prompt, const std::string& wav) {
    const UpstreamEndpoint& upstream = cfg.transcribeUpstream();
    if (upstream.baseUrl.empty())
        return failure(503, "No transcription server is configured: set \"transcribe_url\" (or \"upstream_url\") and "
                            "its API key in the service's configuration file, or LECTARO_TRANSCRIBE_URL in its "
                            "environment, or use \"transcribe_engine\": \"sphinx\"");
    // The segment details let invented text be told apart (see TranscriptFilter.h).
    std::vector<std::pair<std::string, std::string>> fields{{"model", cfg.mapModel(model)},
                                                            {"response_format", "verbose_json"}};
    if (!language.empty())
        fields.emplace_back("language", language);
    if (!prompt.empty())
        fields.emplace_back("prompt", prompt);
    const UploadFile file{"file", "audio.wav", "audio/wav", &wav};
    const std::string url = joinUrl(upstream.baseUrl, "/audio/transcriptions");
    HttpReply reply = postMultipart(url, upstream.apiKey, fields, file, cfg.upstreamTimeoutSeconds);
    // A server or model without the detailed form refuses it as a bad request: ask for plain text.
    if (reply.reached && (reply.status == 400 || reply.status == 422)) {
        fields[1].second = "json";
        reply = postMultipart(url, upstream.apiKey, fields, file, cfg.upstreamTimeoutSeconds);
    }
    if (auto failed = upstreamFailure("The transcription", reply))
        return *failed;
    const auto json = parseBody(reply.body);
    std::string text;
    if (!json || !keptTranscript(*json, text))
        return failure(502, "The transcription server sent a reply without \"text\"");
    return UpstreamResult{200, {}, std::move(text)};
}

} // namespace lectaro::svc
