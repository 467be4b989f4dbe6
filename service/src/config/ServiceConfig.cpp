#include "config/ServiceConfig.h"

#include "core/util/Json.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace lectaro::svc {

using util::Json;

namespace {

std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

std::string homeDir() {
    return envOr("HOME", ".");
}

// Empty: not set, chosen at start by what is at hand (see makeSpeechEngine).
bool validEngine(const std::string& engine) {
    return engine.empty() || engine == "sphinx" || engine == "openai" || engine == "whisper";
}

// "a=b,c=d" into the map; false on a malformed pair.
bool parseModelList(const std::string& text, std::map<std::string, std::string>& out) {
    std::stringstream in(text);
    std::string pair;
    while (std::getline(in, pair, ',')) {
        if (pair.empty())
            continue;
        const auto eq = pair.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size())
            return false;
        out[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    return true;
}

bool isDatabaseUrl(const std::string& text) {
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

std::string str(const Json& value) {
    return value.toString().toStdString();
}

} // namespace

std::string ServiceConfig::mapModel(const std::string& requested) const {
    if (auto it = models.find(requested); it != models.end())
        return it->second;
    if (auto it = models.find("*"); it != models.end())
        return it->second;
    return requested;
}

const UpstreamEndpoint& ServiceConfig::transcribeUpstream() const {
    // A separate transcription server never borrows the chat server's key.
    return transcribe.baseUrl.empty() ? ask : transcribe;
}

bool parseListen(const std::string& text, std::string* host, int* port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']')
            return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return false; // an IPv6 address needs brackets
    }
    const std::string p = text.substr(colon + 1);
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::stoi(p);
    if (value > 65535)
        return false;
    *host = h;
    *port = value;
    return true;
}

std::string defaultConfigPath() {
    return envOr("XDG_CONFIG_HOME", homeDir() + "/.config") + "/lectaro-service/service.json";
}

std::string defaultDataDir() {
    return envOr("XDG_DATA_HOME", homeDir() + "/.local/share") + "/lectaro-service";
}

ConfigLoad loadConfigFile(const std::string& path, bool mustExist, ServiceConfig& cfg) {
    ConfigLoad load;
    auto failWith = [&](std::string message) {
        load.ok = false;
        load.error = path + ": " + message;
        return load;
    };

    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (mustExist)
            return failWith("cannot read the file");
        return load;
    }
    std::stringstream buffer;
    buffer << file.rdbuf();
    load = parseConfigText(buffer.str(), path, cfg);
    struct stat st {};
    const bool holdsKey = !cfg.ask.apiKey.empty() || !cfg.transcribe.apiKey.empty() || !cfg.databaseUrl.empty();
    if (load.ok && holdsKey && ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        load.warnings.push_back(path + " holds an API key or database URL but others can read it (chmod 600 it)");
    return load;
}

ConfigLoad parseConfigText(const std::string& text, const std::string& path, ServiceConfig& cfg) {
    ConfigLoad load;
    auto failWith = [&](std::string message) {
        load.ok = false;
        load.error = path + ": " + message;
        return load;
    };
    QString parseError;
    const auto json = Json::parse(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())), &parseError);
    if (!json || !json->isObject())
        return failWith("not a JSON object" +
                        (parseError.isEmpty() ? std::string() : " (" + parseError.toStdString() + ")"));

    for (const auto& [qkey, value] : json->object()) {
        const std::string key = qkey.toStdString();
        auto wantString = [&]() { return value.isString(); };
        auto wantPositive = [&]() { return value.isNumber() && value.toDouble() > 0; };
        if (key == "listen") {
            if (!wantString() || !parseListen(str(value), &cfg.listenHost, &cfg.listenPort))
                return failWith("\"listen\" must be \"HOST:PORT\"");
        } else if (key == "data_dir") {
            if (!wantString() || str(value).empty())
                return failWith("\"data_dir\" must be a folder path");
            cfg.dataDir = str(value);
        } else if (key == "token_ttl_days") {
            if (!wantPositive() || value.toDouble() > 3650)
                return failWith("\"token_ttl_days\" must be a positive number up to 3650");
            cfg.tokenTtlSeconds = static_cast<std::int64_t>(value.toDouble() * 86400);
        } else if (key == "code_ttl_seconds") {
            if (!wantPositive() || value.toDouble() > 86400)
                return failWith("\"code_ttl_seconds\" must be a positive number up to 86400");
            cfg.codeTtlSeconds = static_cast<std::int64_t>(value.toDouble());
        } else if (key == "transcribe_engine") {
            if (!wantString() || str(value).empty() || !validEngine(str(value)))
                return failWith("\"transcribe_engine\" must be \"sphinx\", \"openai\" or \"whisper\"");
            cfg.transcribeEngine = str(value);
        } else if (key == "sphinx_model_dir") {
            if (!wantString())
                return failWith("\"sphinx_model_dir\" must be a folder path");
            cfg.sphinxModelDir = str(value);
        } else if (key == "whisper_model") {
            if (!wantString() || str(value).empty())
                return failWith("\"whisper_model\" must be a model name (\"openai/whisper-base\") or a folder path");
            cfg.whisperModel = str(value);
        } else if (key == "whisper_precision") {
            if (!wantString() || (str(value) != "auto" && str(value) != "f32" && str(value) != "bf16"))
                return failWith("\"whisper_precision\" must be \"auto\", \"f32\" or \"bf16\"");
            cfg.whisperPrecision = str(value);
        } else if (key == "upstream_url" || key == "transcribe_url" || key == "upstream_api_key" ||
                   key == "transcribe_api_key") {
            if (!wantString())
                return failWith("\"" + key + "\" must be text");
            UpstreamEndpoint& endpoint = key.rfind("upstream", 0) == 0 ? cfg.ask : cfg.transcribe;
            (key.find("api_key") != std::string::npos ? endpoint.apiKey : endpoint.baseUrl) = str(value);
        } else if (key == "models") {
            if (!value.isObject())
                return failWith("\"models\" must map model names to upstream model names");
            for (const auto& [from, to] : value.object()) {
                if (!to.isString() || to.toString().isEmpty())
                    return failWith("\"models\" must map model names to upstream model names");
                cfg.models[from.toStdString()] = str(to);
            }
        } else if (key == "vision_model") {
            if (!wantString())
                return failWith("\"vision_model\" must be a model name");
            cfg.visionModel = str(value);
        } else if (key == "max_failed_logins_per_name" || key == "max_failed_logins_per_address") {
            if (!value.isInteger() || value.toInt() < 1 || value.toInt() > 1000)
                return failWith("\"" + key + "\" must be a whole number from 1 to 1000");
            (key.back() == 'e' ? cfg.nameFailureLimit : cfg.addressFailureLimit) = static_cast<int>(value.toInt());
        } else if (key == "trusted_proxies") {
            const QStringList proxies = value.toStringList();
            if (!value.isArray() || proxies.size() != static_cast<qsizetype>(value.array().size()))
                return failWith("\"trusted_proxies\" must be a list of addresses");
            for (const QString& proxy : proxies)
                cfg.trustedProxies.push_back(proxy.toStdString());
        } else if (key == "database") {
            if (!wantString() || !isDatabaseUrl(str(value)))
                return failWith("\"database\" must be a PostgreSQL URL (postgresql://USER:PASSWORD@HOST/DATABASE)");
            cfg.databaseUrl = str(value);
        } else if (key == "database_connections") {
            if (!value.isInteger() || value.toInt() < 1 || value.toInt() > 1000)
                return failWith("\"database_connections\" must be a whole number from 1 to 1000");
            cfg.databaseConnections = static_cast<int>(value.toInt());
        } else if (key == "speech_decoders") {
            if (!value.isInteger() || value.toInt() < 1 || value.toInt() > 64)
                return failWith("\"speech_decoders\" must be a whole number from 1 to 64");
            cfg.speechDecoders = static_cast<int>(value.toInt());
        } else if (key == "decoder_wait_seconds") {
            if (!wantPositive() || value.toDouble() > 3600)
                return failWith("\"decoder_wait_seconds\" must be a positive number up to 3600");
            cfg.decoderWaitSeconds = value.toDouble();
        } else if (key == "max_connections") {
            if (!value.isInteger() || value.toInt() < 2 || value.toInt() > 100000)
                return failWith("\"max_connections\" must be a whole number from 2 to 100000");
            cfg.maxConnections = static_cast<int>(value.toInt());
        } else if (key == "keep_alive_seconds") {
            if (!wantPositive() || value.toDouble() > 3600)
                return failWith("\"keep_alive_seconds\" must be a positive number up to 3600");
            cfg.keepAliveSeconds = value.toDouble();
        } else if (key == "upstream_timeout_seconds") {
            if (!wantPositive())
                return failWith("\"upstream_timeout_seconds\" must be a positive number");
            cfg.upstreamTimeoutSeconds = value.toDouble();
        } else {
            load.warnings.push_back(path + ": ignoring unknown key \"" + key + "\"");
        }
    }
    return load;
}

ConfigLoad applyEnvironment(ServiceConfig& cfg) {
    ConfigLoad load;
    cfg.ask.baseUrl = envOr("LECTARO_UPSTREAM_URL", cfg.ask.baseUrl);
    cfg.ask.apiKey = envOr("LECTARO_UPSTREAM_API_KEY", cfg.ask.apiKey);
    cfg.transcribe.baseUrl = envOr("LECTARO_TRANSCRIBE_URL", cfg.transcribe.baseUrl);
    cfg.transcribe.apiKey = envOr("LECTARO_TRANSCRIBE_API_KEY", cfg.transcribe.apiKey);
    const std::string engine = envOr("LECTARO_TRANSCRIBE_ENGINE", cfg.transcribeEngine);
    if (!validEngine(engine)) {
        load.ok = false;
        load.error = "LECTARO_TRANSCRIBE_ENGINE must be \"sphinx\", \"openai\" or \"whisper\"";
        return load;
    }
    cfg.transcribeEngine = engine;
    const std::string database = envOr("LECTARO_DATABASE_URL", cfg.databaseUrl);
    if (!database.empty() && !isDatabaseUrl(database)) {
        load.ok = false;
        load.error = "LECTARO_DATABASE_URL must be a PostgreSQL URL (postgresql://USER:PASSWORD@HOST/DATABASE)";
        return load;
    }
    cfg.databaseUrl = database;
    const std::string models = envOr("LECTARO_UPSTREAM_MODELS", {});
    if (!models.empty() && !parseModelList(models, cfg.models)) {
        load.ok = false;
        load.error = "LECTARO_UPSTREAM_MODELS must look like \"requested=upstream,other=upstream2\"";
    }
    return load;
}

} // namespace lectaro::svc
