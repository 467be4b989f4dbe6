#include "SphinxRecognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace lectaro::svc {

namespace {

// How much lower long recordings run than everything else (a nice value).
constexpr int kLongClipNice = 10;

} // namespace

struct SphinxRecognizer::Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* decoder = nullptr;
    // The live cepstral mean normalisation as loaded: each utterance starts from it again.
    std::vector<mfcc_t> initialMean;
    std::vector<mfcc_t> initialSum;
    int32 initialFrames = 0;

    ~Decoder() {
        if (decoder)
            ps_free(decoder);
        if (config)
            cmd_ln_free_r(config);
    }

    cmn_t* cmn() const {
        feat_t* feat = ps_get_feat(decoder);
        return feat ? feat->cmn_struct : nullptr;
    }
    void rememberInitialState() {
        if (cmn_t* c = cmn()) {
            initialMean.assign(c->cmn_mean, c->cmn_mean + c->veclen);
            initialSum.assign(c->sum, c->sum + c->veclen);
            initialFrames = c->nframe;
        }
    }
    void restoreInitialState() {
        cmn_t* c = cmn();
        if (!c || initialMean.size() != static_cast<std::size_t>(c->veclen))
            return;
        std::copy(initialMean.begin(), initialMean.end(), c->cmn_mean);
        std::copy(initialSum.begin(), initialSum.end(), c->sum);
        c->nframe = initialFrames;
    }
};

// A request waiting for a decoder; the pool hands it one by setting `decoder`.
struct SphinxRecognizer::Waiter {
    std::int64_t dueMs = 0; // arrival plus the recording's length: the queue's order
    bool longClip = false;
    Decoder* decoder = nullptr;
};

struct SphinxRecognizer::Pool {
    std::string modelDir;
    int capacity = 1; // decoders long recordings may hold at once; short ones get one more
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Decoder>> decoders; // every loaded decoder
    std::vector<Decoder*> idle;
    std::vector<Waiter*> waiting;
    int busyLong = 0; // decoders held by long recordings
    int loading = 0;
    std::string loadError; // once the model failed to load, every request fails with this
    std::atomic<bool> aborted{false};

    std::unique_ptr<Decoder> load(std::string* error) const;
    // Starts loading one more decoder on a thread of its own; call with the mutex held.
    static void loadOneMore(const std::shared_ptr<Pool>& pool);
    // Hands idle decoders to the waiting requests in their order, and has more loaded while the
    // pool may grow; call with the mutex held.
    static void dispatch(const std::shared_ptr<Pool>& pool);
};

SphinxRecognizer::SphinxRecognizer(std::string modelDir, int decoders) : m_pool(std::make_shared<Pool>()) {
    m_pool->modelDir = std::move(modelDir);
    m_pool->capacity = std::max(1, decoders);
}

SphinxRecognizer::~SphinxRecognizer() {
    abort();
}

bool SphinxRecognizer::supports(std::string_view language) {
    if (language.empty())
        return true;
    const std::string_view primary = language.substr(0, language.find_first_of("-_"));
    return primary.size() == 2 && std::tolower(static_cast<unsigned char>(primary[0])) == 'e' &&
           std::tolower(static_cast<unsigned char>(primary[1])) == 'n';
}

std::unique_ptr<SphinxRecognizer::Decoder> SphinxRecognizer::Pool::load(std::string* error) const {
    namespace fs = std::filesystem;
    const fs::path dir(modelDir);
    const std::string hmm = (dir / "en-us").string();
    const std::string lm = (dir / "en-us.lm.bin").string();
    const std::string dict = (dir / "cmudict-en-us.dict").string();
    std::error_code ec;
    if (!fs::is_directory(hmm, ec) || !fs::is_regular_file(lm, ec) || !fs::is_regular_file(dict, ec)) {
        *error = "The English speech model is not installed (expected it in " + modelDir + ")";
        return nullptr;
    }
    auto decoder = std::make_unique<Decoder>();
    decoder->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                  dict.c_str(), "-logfn", "/dev/null", nullptr);
    decoder->decoder = decoder->config ? ps_init(decoder->config) : nullptr;
    if (!decoder->decoder) {
        *error = "The English speech model in " + modelDir + " could not be loaded";
        return nullptr;
    }
    decoder->rememberInitialState();
    return decoder;
}

void SphinxRecognizer::Pool::loadOneMore(const std::shared_ptr<Pool>& pool) {
    ++pool->loading;
    std::thread([pool] {
        std::string error;
        auto loaded = pool->aborted ? nullptr : pool->load(&error);
        std::lock_guard lock(pool->mutex);
        --pool->loading;
        if (loaded) {
            pool->idle.push_back(loaded.get());
            pool->decoders.push_back(std::move(loaded));
            dispatch(pool);
        } else if (!pool->aborted) {
            pool->loadError = error;
        }
        pool->changed.notify_all();
    }).detach();
}

void SphinxRecognizer::Pool::dispatch(const std::shared_ptr<Pool>& pool) {
    std::stable_sort(pool->waiting.begin(), pool->waiting.end(),
                     [](const Waiter* a, const Waiter* b) { return a->dueMs < b->dueMs; });
    int longRoom = pool->capacity - pool->busyLong;
    int wanted = 0;
    bool handed = false;
    for (Waiter* waiter : pool->waiting) {
        if (waiter->decoder || (waiter->longClip && longRoom <= 0))
            continue;
        if (waiter->longClip)
            --longRoom;
        if (pool->idle.empty()) {
            ++wanted;
            continue;
        }
        waiter->decoder = pool->idle.back();
        pool->idle.pop_back();
        if (waiter->longClip)
            ++pool->busyLong;
        handed = true;
    }
    const int room = pool->capacity + 1 - static_cast<int>(pool->decoders.size()) - pool->loading;
    for (int more = std::min(wanted - pool->loading, room); more > 0; --more)
        loadOneMore(pool);
    if (handed)
        pool->changed.notify_all();
}

SphinxRecognizer::Decoder* SphinxRecognizer::acquire(std::size_t sampleCount, std::chrono::milliseconds maxWait,
                                                     const std::function<bool()>& gone, Result* failure) {
    using Clock = std::chrono::steady_clock;
    Pool& pool = *m_pool;
    const auto now = Clock::now();
    const auto deadline = maxWait.count() > 0 ? now + maxWait : Clock::time_point::max();
    Waiter me;
    me.dueMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() +
               static_cast<std::int64_t>(sampleCount / 16);
    me.longClip = sampleCount > kShortClipSamples;
    std::unique_lock lock(pool.mutex);
    pool.waiting.push_back(&me);
    Pool::dispatch(m_pool);
    auto leave = [&](std::string error) {
        std::erase(pool.waiting, &me);
        if (me.decoder) {
            pool.idle.push_back(me.decoder);
            if (me.longClip)
                --pool.busyLong;
            Pool::dispatch(m_pool);
        }
        failure->error = std::move(error);
        return nullptr;
    };
    for (;;) {
        if (pool.aborted)
            return leave("The service is stopping");
        if (!pool.loadError.empty())
            return leave(pool.loadError);
        if (me.decoder) {
            std::erase(pool.waiting, &me);
            return me.decoder;
        }
        if (gone && gone())
            return leave("The client closed the connection");
        if (Clock::now() >= deadline) {
            failure->busy = true;
            return leave("Every speech decoder is busy; try again shortly");
        }
        // Woken when a decoder is handed out; a client that leaves is noticed within the step.
        const auto step = Clock::now() + std::chrono::milliseconds(200);
        pool.changed.wait_until(lock, std::min(deadline, step));
    }
}

void SphinxRecognizer::giveBack(Decoder* decoder, bool longClip, bool discard) {
    std::lock_guard lock(m_pool->mutex);
    if (discard)
        std::erase_if(m_pool->decoders, [decoder](const auto& d) { return d.get() == decoder; });
    else
        m_pool->idle.push_back(decoder);
    if (longClip)
        --m_pool->busyLong;
    Pool::dispatch(m_pool);
}

void SphinxRecognizer::abort() {
    {
        std::lock_guard lock(m_pool->mutex);
        m_pool->aborted = true;
    }
    m_pool->changed.notify_all();
}

bool SphinxRecognizer::preload(std::string* error) {
    Result failure;
    Decoder* decoder = acquire(0, std::chrono::milliseconds(0), {}, &failure);
    if (!decoder) {
        *error = failure.error;
        return false;
    }
    giveBack(decoder, false, false);
    return true;
}

SphinxRecognizer::Result SphinxRecognizer::recognize(const char* pcm, std::size_t sampleCount,
                                                     std::chrono::milliseconds maxWait,
                                                     const std::function<bool()>& gone) {
    Result result;
    Decoder* d = acquire(sampleCount, maxWait, gone, &result);
    if (!d)
        return result;
    struct Return {
        SphinxRecognizer* self;
        Decoder* decoder;
        bool longClip;
        bool discard = false;
        ~Return() { self->giveBack(decoder, longClip, discard); }
    } giveBackLater{this, d, sampleCount > kShortClipSamples};
    if (giveBackLater.longClip) {
        // Long recordings decode at a lower priority, on a thread of their own (a worker thread's
        // priority could not be raised again): a short clip beside them gets the processor first.
        std::thread lowered([&] {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLongClipNice);
            result = decode(d, pcm, sampleCount, gone, &giveBackLater.discard);
        });
        lowered.join();
        return result;
    }
    return decode(d, pcm, sampleCount, gone, &giveBackLater.discard);
}

SphinxRecognizer::Result SphinxRecognizer::decode(Decoder* d, const char* pcm, std::size_t sampleCount,
                                                  const std::function<bool()>& gone, bool* discard) {
    Result result;
    d->restoreInitialState();
    if (ps_start_utt(d->decoder) < 0) {
        result.error = "The speech decoder could not start";
        return result;
    }
    // A quarter of a second per block: a stop is noticed within one block's decoding.
    constexpr std::size_t kBlock = 4096;
    std::vector<int16> block(kBlock);
    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm);
    for (std::size_t done = 0; done < sampleCount;) {
        if (m_pool->aborted || (gone && gone())) {
            // Not ended: ending runs the final search passes over everything heard so far, which
            // takes seconds, and nobody waits for the words. A decoder left inside an utterance
            // cannot start another, so it is dropped (a fresh one loads when needed).
            result.error = m_pool->aborted ? "The service is stopping" : "The client closed the connection";
            *discard = true;
            return result;
        }
        const std::size_t n = std::min(kBlock, sampleCount - done);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = 2 * (done + i);
            block[i] = static_cast<int16>(static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8));
        }
        if (ps_process_raw(d->decoder, block.data(), n, FALSE, FALSE) < 0) {
            ps_end_utt(d->decoder);
            result.error = "The speech decoder failed";
            return result;
        }
        done += n;
    }
    ps_end_utt(d->decoder);
    int32 score = 0;
    const char* hyp = ps_get_hyp(d->decoder, &score);
    result.ok = true;
    result.text = hyp ? hyp : "";
    return result;
}

} // namespace lectaro::svc
