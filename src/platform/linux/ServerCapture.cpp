#include "platform/linux/ServerCapture.h"

namespace lectaro::platform {

namespace {

// Reconnecting to a sound server that went away may take this long per attempt.
constexpr std::chrono::milliseconds RECONNECT_LIMIT{1000};

// The server source to record: the chosen one while it exists, else (nothing chosen) the monitor
// of the default output.
std::optional<ports::SoundSource> resolveSource(const ports::SoundServer& server,
                                                const std::optional<QString>& chosen) {
    const std::optional<QString> wanted = chosen ? chosen : server.defaultOutputMonitor();
    if (!wanted)
        return std::nullopt;
    for (const ports::SoundSource& source : server.sources()) {
        if (source.id == *wanted)
            return source;
    }
    return std::nullopt;
}

} // namespace

ServerCapture::ServerCapture(std::shared_ptr<ports::SoundServer> server) : m_server(std::move(server)) {}

ports::OpenedCapture ServerCapture::open(const ports::CaptureTarget& target, int framesPerBlock) {
    ports::OpenedCapture opened;
    if (!m_server->isConnected())
        m_server->reconnect(RECONNECT_LIMIT);
    const std::optional<ports::SoundSource> source = resolveSource(*m_server, target.source);
    if (!source)
        return opened;
    opened.stream = m_server->openCapture(*source, framesPerBlock);
    if (!opened.stream)
        return opened;
    opened.channels = source->channels;
    opened.rate = source->rate;
    opened.name = source->name;
    opened.sourceId = source->id;
    return opened;
}

bool ServerCapture::defaultMovedFrom(const QString& sourceId) const {
    const std::optional<QString> monitor = m_server->defaultOutputMonitor();
    return monitor && *monitor != sourceId;
}

bool ServerCapture::targetsComeBack() const {
    return true;
}

std::vector<std::pair<int, QString>> ServerCapture::inputDevices() const {
    return {}; // the menu lists the server's sources
}

int ServerCapture::addChangeHandler(std::function<void()> handler) {
    return m_server->addChangeHandler(std::move(handler));
}

void ServerCapture::removeChangeHandler(int handle) {
    m_server->removeChangeHandler(handle);
}

} // namespace lectaro::platform
