#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lectaro::svc {

// An OpenAI-compatible server: base URL (e.g. "https://api.groq.com/openai/v1") and API key.
struct UpstreamEndpoint {
    std::string baseUrl;
    std::string apiKey;
};

// Everything the service reads from its configuration file, its environment and its options.
struct ServiceConfig {
    std::string listenHost = "127.0.0.1";
    int listenPort = 8765;
    std::string dataDir;
    std::int64_t tokenTtlSeconds = 30LL * 24 * 3600;
    std::int64_t codeTtlSeconds = 300;
    // "sphinx", "openai" or "whisper"; empty: whisper when its model is at hand, else sphinx.
    std::string transcribeEngine;
    std::string sphinxModelDir = "/usr/share/pocketsphinx/model/en-us";
    // The Whisper model: a hub name (fetched into the hub's cache) or a local folder.
    std::string whisperModel = "openai/whisper-base";
    // How the encoder's weights are held: "f32", "bf16", or "auto" (bf16 where the processor
    // multiplies it itself).
    std::string whisperPrecision = "auto";
    UpstreamEndpoint ask;                      // /chat/completions
    UpstreamEndpoint transcribe;               // /audio/transcriptions; empty URL: same server as ask
    std::map<std::string, std::string> models; // model the app asks for -> upstream model; "*" for any other
    std::string visionModel; // upstream model for questions that carry an image; empty: the mapped model
    double upstreamTimeoutSeconds = 60;
    // Speech decoders for long recordings (0: one per core; short ones get one more), and how long
    // a recording waits for one before it is refused as busy.
    int speechDecoders = 0;
    double decoderWaitSeconds = 30;
    // Open client connections in all; past it the connection idle the longest is closed.
    int maxConnections = 4096;
    // How long a keep-alive connection may wait idle for its next request.
    double keepAliveSeconds = 5;
    // Failed sign-ins a user name or an address may have before further attempts must wait. One
    // address may serve many people (a shared network), so it gets more room.
    int nameFailureLimit = 5;
    int addressFailureLimit = 20;
    // Peers (a reverse proxy) whose X-Forwarded-For names the real client for sign-in throttling.
    std::vector<std::string> trustedProxies;
    // A PostgreSQL URL ("postgresql://..."): the store every instance shares. Empty: the SQLite
    // file in the data folder.
    std::string databaseUrl;
    // Connections one instance keeps to that database at most.
    int databaseConnections = 10;

    // The upstream model name for a requested one (unchanged when nothing maps it).
    std::string mapModel(const std::string& requested) const;
    // The server (and its key) that transcribes with the "openai" engine.
    const UpstreamEndpoint& transcribeUpstream() const;
};

// Parses "HOST:PORT" or "[IPv6]:PORT" (port 0 picks a free one).
bool parseListen(const std::string& text, std::string* host, int* port);

// $XDG_CONFIG_HOME/lectaro-service/service.json, else ~/.config/lectaro-service/service.json.
std::string defaultConfigPath();
// $XDG_DATA_HOME/lectaro-service, else ~/.local/share/lectaro-service.
std::string defaultDataDir();

struct ConfigLoad {
    bool ok = true;
    std::string error;
    std::vector<std::string> warnings;
};

// Reads the JSON configuration file into cfg. A missing file is an error only when mustExist.
ConfigLoad loadConfigFile(const std::string& path, bool mustExist, ServiceConfig& cfg);
// The same for the file's text (path names it in messages).
ConfigLoad parseConfigText(const std::string& text, const std::string& path, ServiceConfig& cfg);
// Applies the LECTARO_* environment variables over cfg (see the README).
ConfigLoad applyEnvironment(ServiceConfig& cfg);

} // namespace lectaro::svc
