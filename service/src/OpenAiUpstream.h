#pragma once

#include "ServiceConfig.h"

#include "core/util/Json.h"

#include <functional>
#include <string>

namespace lectaro::svc {

// Outcome of forwarding a request upstream: status 200 with the text, or the status and detail
// the service answers with (502 upstream failure, 503 nothing configured).
struct UpstreamResult {
    int status = 200;
    std::string detail;
    std::string text;
};

// POSTs {model, messages} to <upstream_url>/chat/completions; text is choices[0].message.content.
// With images in the messages the model is "vision_model" when one is configured, and an upstream
// that refuses the request (400, 404, 415, 422) is answered with 422 and a message saying that the
// model cannot take images.
UpstreamResult askUpstream(const ServiceConfig& cfg, const std::string& model, const util::Json& messages,
                           bool hasImages = false);

// askUpstream with {"stream": true}: `onText` receives each piece of the answer as the upstream
// writes it (server-sent chat-completion chunks) and returns false to stop (the client is gone);
// `onKeepAlive` is called for each keep-alive comment, so the client hears that the model is still
// at work. An upstream that answers whole is passed on as one piece. The text is not kept (the
// result's is empty), and an answer longer than a whole reply may be is cut off as a failure.
UpstreamResult askUpstreamStreaming(const ServiceConfig& cfg, const std::string& model, const util::Json& messages,
                                    bool hasImages, const std::function<bool(const std::string& piece)>& onText,
                                    const std::function<bool()>& onKeepAlive);

// POSTs the WAV to <url>/audio/transcriptions (fields file, model, language, prompt) asking for the
// segment details (verbose_json, plain json when refused); text is what TranscriptFilter keeps.
UpstreamResult transcribeUpstream(const ServiceConfig& cfg, const std::string& model, const std::string& language,
                                  const std::string& prompt, const std::string& wav);

// The message an upstream error reply carries ({"error": {"message"}}, {"error": "..."},
// {"detail"}, {"message"}, or its text), shortened; "HTTP <status>" when it carries none.
std::string upstreamErrorMessage(long status, const std::string& body);

} // namespace lectaro::svc
