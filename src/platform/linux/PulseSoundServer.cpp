#include "platform/linux/PulseSoundServer.h"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

namespace lectaro::platform {

namespace {

// Holds the libpulse thread's lock for a scope. Never taken inside a libpulse callback, which
// already runs under it.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

// At most this much sound waits for the reader; older sound is dropped, like an input overflow.
constexpr int MAX_BUFFERED_SECONDS = 4;
// Blocks per transfer from the server. Four (85 ms at 48 kHz) wake this process a quarter as
// often as one would, which is most of the cost of listening to silence; the reader still gets
// one block per read.
constexpr uint32_t BLOCKS_PER_FRAGMENT = 4;

} // namespace

// Everything the libpulse thread touches. Kept alive by the server and by every open capture.
struct PulseSoundServer::Core {
    enum class State { Connecting, Ready, Failed };

    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr; // under the loop lock

    // The picture of the server, read by any thread.
    mutable std::mutex mutex;
    std::condition_variable changed;
    State state = State::Failed;
    bool listed = false; // the sources were read since the last connect
    std::vector<ports::SoundSource> sources;
    std::map<QString, pa_channel_map> channelMaps;
    std::optional<QString> defaultMonitor;

    // A refresh in progress (libpulse thread only).
    int pendingOps = 0;
    bool refreshAgain = false;
    std::vector<ports::SoundSource> newSources;
    std::map<QString, pa_channel_map> newMaps;
    std::optional<QString> newDefaultMonitor;

    std::mutex handlerMutex; // held while handlers run, so removal waits for a running one
    std::map<int, std::function<void()>> handlers;
    int nextHandle = 1;
    std::mutex connectMutex;

    ~Core() {
        if (!loop)
            return;
        {
            LoopLock lock(loop);
            dropContext();
        }
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    // Under the loop lock.
    void dropContext() {
        if (!context)
            return;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    void notifyHandlers() {
        std::lock_guard lock(handlerMutex);
        for (auto& [handle, handler] : handlers) {
            try {
                handler();
            } catch (...) {
                // A failing listener must not stop the others or the libpulse thread.
            }
        }
    }

    void setState(State next) {
        {
            std::lock_guard lock(mutex);
            state = next;
            if (next != State::Ready)
                listed = false;
        }
        changed.notify_all();
    }

    // Reads the default output and the sources again; the picture changes in one step at the end.
    void refresh() {
        if (pendingOps > 0) {
            refreshAgain = true;
            return;
        }
        newSources.clear();
        newMaps.clear();
        newDefaultMonitor.reset();
        pendingOps = 2;
        if (pa_operation* op = pa_context_get_server_info(context, &Core::onServerInfo, this))
            pa_operation_unref(op);
        else
            --pendingOps;
        if (pa_operation* op = pa_context_get_source_info_list(context, &Core::onSourceInfo, this))
            pa_operation_unref(op);
        else
            --pendingOps;
        if (pendingOps == 0)
            finishOp(); // the context is going away
    }

    void finishOp() {
        if (pendingOps > 0 && --pendingOps > 0)
            return;
        {
            std::lock_guard lock(mutex);
            sources = std::move(newSources);
            channelMaps = std::move(newMaps);
            defaultMonitor = newDefaultMonitor;
            listed = true;
        }
        newSources.clear();
        changed.notify_all();
        notifyHandlers();
        if (refreshAgain && context && pa_context_get_state(context) == PA_CONTEXT_READY) {
            refreshAgain = false;
            refresh();
        }
    }

    static void onContextState(pa_context* c, void* user) {
        auto* core = static_cast<Core*>(user);
        if (c != core->context)
            return;
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            core->setState(State::Ready);
            pa_context_set_subscribe_callback(c, &Core::onEvent, core);
            const auto mask =
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE);
            if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr))
                pa_operation_unref(op);
            core->refresh();
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            core->pendingOps = 0;
            core->refreshAgain = false;
            core->setState(State::Failed);
            core->notifyHandlers();
            break;
        default:
            break;
        }
    }

    static void onEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t, void* user) {
        auto* core = static_cast<Core*>(user);
        if (c != core->context)
            return;
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // Sources change their volume all the time; only their coming and going matters here. A
        // server change is a new default output or input.
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
            (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind != PA_SUBSCRIPTION_EVENT_CHANGE))
            core->refresh();
    }

    static void onServerInfo(pa_context* c, const pa_server_info* info, void* user) {
        auto* core = static_cast<Core*>(user);
        if (info && info->default_sink_name && c == core->context) {
            if (pa_operation* op =
                    pa_context_get_sink_info_by_name(c, info->default_sink_name, &Core::onDefaultSink, core)) {
                pa_operation_unref(op);
                return; // finished by onDefaultSink
            }
        }
        core->finishOp();
    }

    static void onDefaultSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* core = static_cast<Core*>(user);
        if (eol == 0) {
            if (info && info->monitor_source_name)
                core->newDefaultMonitor = QString::fromUtf8(info->monitor_source_name);
            return;
        }
        core->finishOp();
    }

    static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* user) {
        auto* core = static_cast<Core*>(user);
        if (eol != 0) {
            core->finishOp();
            return;
        }
        if (!info || !info->name || info->sample_spec.channels == 0)
            return;
        ports::SoundSource source;
        source.id = QString::fromUtf8(info->name);
        source.name = info->description && *info->description ? QString::fromUtf8(info->description) : source.id;
        source.channels = info->sample_spec.channels;
        source.rate = static_cast<int>(info->sample_spec.rate);
        source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
        core->newMaps[source.id] = info->channel_map;
        core->newSources.push_back(std::move(source));
    }

    // Starts a new context (under the loop lock); false when libpulse refuses at once.
    bool startContext() {
        dropContext();
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Lectaro");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "lectaro");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "audio-input-microphone");
        context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Lectaro", props);
        pa_proplist_free(props);
        if (!context)
            return false;
        setState(State::Connecting);
        pa_context_set_state_callback(context, &Core::onContextState, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            dropContext();
            setState(State::Failed);
            return false;
        }
        return true;
    }

    // Connects (again) and waits for the first listing; true when the server is there.
    bool connect(std::chrono::milliseconds timeout) {
        std::lock_guard connecting(connectMutex);
        {
            std::lock_guard lock(mutex);
            if (state == State::Ready && listed)
                return true;
        }
        {
            LoopLock lock(loop);
            if (!startContext())
                return false;
        }
        std::unique_lock lock(mutex);
        changed.wait_for(lock, timeout, [this] { return state == State::Failed || (state == State::Ready && listed); });
        return state == State::Ready && listed;
    }
};

namespace {

// A record stream on the server's context. libpulse delivers fragments on its own thread; read()
// waits for a whole block with a time limit, so the capture thread never hangs on the server.
class PulseCapture : public ports::SoundCapture {
public:
    struct Buffer {
        std::mutex mutex;
        std::condition_variable ready;
        QByteArray data;
        qsizetype limit = 0;
        bool open = false;
        bool failed = false;
        bool interrupted = false;
    };

    PulseCapture(std::shared_ptr<PulseSoundServer::Core> core, pa_stream* stream, std::unique_ptr<Buffer> buffer)
        : m_core(std::move(core)), m_stream(stream), m_buffer(std::move(buffer)) {}

    ~PulseCapture() override {
        LoopLock lock(m_core->loop);
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
    }

    ports::CaptureRead read(char* out, qsizetype bytes, std::chrono::milliseconds timeout) override {
        Buffer& b = *m_buffer;
        std::unique_lock lock(b.mutex);
        b.ready.wait_for(lock, timeout, [&] { return b.data.size() >= bytes || b.failed || b.interrupted; });
        if (b.interrupted) {
            b.interrupted = false;
            return ports::CaptureRead::Interrupted;
        }
        if (b.failed)
            return ports::CaptureRead::Failed;
        if (b.data.size() < bytes)
            return ports::CaptureRead::TimedOut;
        std::memcpy(out, b.data.constData(), static_cast<std::size_t>(bytes));
        b.data.remove(0, bytes);
        return ports::CaptureRead::Ok;
    }

    void interrupt() override {
        {
            std::lock_guard lock(m_buffer->mutex);
            m_buffer->interrupted = true;
        }
        m_buffer->ready.notify_all();
    }

    // libpulse thread.
    static void onState(pa_stream* s, void* user) {
        auto* b = static_cast<Buffer*>(user);
        const pa_stream_state_t state = pa_stream_get_state(s);
        {
            std::lock_guard lock(b->mutex);
            if (state == PA_STREAM_READY)
                b->open = true;
            else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
                b->failed = true;
        }
        b->ready.notify_all();
    }

    static void onRead(pa_stream* s, size_t, void* user) {
        auto* b = static_cast<Buffer*>(user);
        bool any = false;
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t size = 0;
            if (pa_stream_peek(s, &data, &size) < 0 || size == 0)
                break;
            if (data) { // a hole (no data) is skipped: those samples are lost
                std::lock_guard lock(b->mutex);
                b->data.append(static_cast<const char*>(data), static_cast<qsizetype>(size));
                if (b->data.size() > b->limit)
                    b->data.remove(0, b->data.size() - b->limit);
                any = true;
            }
            pa_stream_drop(s);
        }
        if (any)
            b->ready.notify_all();
    }

private:
    std::shared_ptr<PulseSoundServer::Core> m_core;
    pa_stream* m_stream;
    std::unique_ptr<Buffer> m_buffer;
};

// How long opening a stream may take before the source counts as unavailable.
constexpr std::chrono::milliseconds OPEN_TIMEOUT{2000};

} // namespace

PulseSoundServer::PulseSoundServer(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

PulseSoundServer::~PulseSoundServer() = default;

std::shared_ptr<PulseSoundServer> PulseSoundServer::connect(std::chrono::milliseconds timeout) {
    auto core = std::make_shared<Core>();
    core->loop = pa_threaded_mainloop_new();
    if (!core->loop)
        return nullptr;
    pa_threaded_mainloop_set_name(core->loop, "lectaro-pulse");
    if (pa_threaded_mainloop_start(core->loop) < 0) {
        pa_threaded_mainloop_free(core->loop);
        core->loop = nullptr;
        return nullptr;
    }
    if (!core->connect(timeout))
        return nullptr;
    return std::shared_ptr<PulseSoundServer>(new PulseSoundServer(std::move(core)));
}

bool PulseSoundServer::isConnected() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->state == Core::State::Ready;
}

bool PulseSoundServer::reconnect(std::chrono::milliseconds timeout) {
    return m_core->connect(timeout);
}

std::vector<ports::SoundSource> PulseSoundServer::sources() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->sources;
}

std::optional<QString> PulseSoundServer::defaultOutputMonitor() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->defaultMonitor;
}

std::unique_ptr<ports::SoundCapture> PulseSoundServer::openCapture(const ports::SoundSource& source,
                                                                   int framesPerBlock) {
    if (source.channels <= 0 || source.rate <= 0 || framesPerBlock <= 0 ||
        source.channels > static_cast<int>(PA_CHANNELS_MAX))
        return nullptr;
    pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(source.rate), static_cast<uint8_t>(source.channels)};
    pa_channel_map map{};
    bool haveMap = false;
    {
        std::lock_guard lock(m_core->mutex);
        const auto found = m_core->channelMaps.find(source.id);
        if (found != m_core->channelMaps.end() && found->second.channels == source.channels) {
            map = found->second;
            haveMap = true;
        }
    }
    if (!haveMap)
        pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

    const auto blockBytes = static_cast<uint32_t>(framesPerBlock) * spec.channels * 2;
    auto buffer = std::make_unique<PulseCapture::Buffer>();
    buffer->limit = static_cast<qsizetype>(source.rate) * spec.channels * 2 * MAX_BUFFERED_SECONDS;
    PulseCapture::Buffer* raw = buffer.get();

    pa_stream* stream = nullptr;
    {
        LoopLock lock(m_core->loop);
        pa_context* context = m_core->context;
        if (!context || pa_context_get_state(context) != PA_CONTEXT_READY)
            return nullptr;
        stream = pa_stream_new(context, "Lectaro capture", &spec, &map);
        if (!stream)
            return nullptr;
        pa_stream_set_state_callback(stream, &PulseCapture::onState, raw);
        pa_stream_set_read_callback(stream, &PulseCapture::onRead, raw);
        // The stream has the source's own format, so the server never up-mixes or resamples it.
        // A source that goes away ends the stream instead of moving it elsewhere.
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = blockBytes * BLOCKS_PER_FRAGMENT;
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream, source.id.toUtf8().constData(), &attr, flags) < 0) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            return nullptr;
        }
    }
    auto capture = std::make_unique<PulseCapture>(m_core, stream, std::move(buffer));
    std::unique_lock lock(raw->mutex);
    raw->ready.wait_for(lock, OPEN_TIMEOUT, [raw] { return raw->open || raw->failed; });
    if (!raw->open || raw->failed) {
        lock.unlock();
        return nullptr; // the capture's destructor disconnects the stream
    }
    return capture;
}

int PulseSoundServer::addChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(m_core->handlerMutex);
    const int handle = m_core->nextHandle++;
    m_core->handlers.emplace(handle, std::move(handler));
    return handle;
}

void PulseSoundServer::removeChangeHandler(int handle) {
    std::lock_guard lock(m_core->handlerMutex);
    m_core->handlers.erase(handle);
}

} // namespace lectaro::platform
