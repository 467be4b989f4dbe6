#include "SphinxRecognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace lectaro::svc {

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

struct SphinxRecognizer::Pool {
    std::string modelDir;
    int capacity = 1;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Decoder>> decoders; // every loaded decoder
    std::vector<Decoder*> idle;
    int loading = 0;
    std::string loadError; // once the model failed to load, every request fails with this
    std::atomic<bool> aborted{false};

    std::unique_ptr<Decoder> load(std::string* error) const;
    // Starts loading one more decoder on a thread of its own; call with the mutex held.
    static void loadOneMore(const std::shared_ptr<Pool>& pool);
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
        } else if (!pool->aborted) {
            pool->loadError = error;
        }
        pool->changed.notify_all();
    }).detach();
}

SphinxRecognizer::Decoder* SphinxRecognizer::acquire(std::string* error) {
    Pool& pool = *m_pool;
    std::unique_lock lock(pool.mutex);
    for (;;) {
        if (pool.aborted) {
            *error = "The service is stopping";
            return nullptr;
        }
        if (!pool.loadError.empty()) {
            *error = pool.loadError;
            return nullptr;
        }
        if (!pool.idle.empty()) {
            Decoder* decoder = pool.idle.back();
            pool.idle.pop_back();
            return decoder;
        }
        if (static_cast<int>(pool.decoders.size()) + pool.loading < pool.capacity)
            Pool::loadOneMore(m_pool);
        pool.changed.wait(lock);
    }
}

void SphinxRecognizer::giveBack(Decoder* decoder) {
    {
        std::lock_guard lock(m_pool->mutex);
        m_pool->idle.push_back(decoder);
    }
    m_pool->changed.notify_all();
}

void SphinxRecognizer::abort() {
    {
        std::lock_guard lock(m_pool->mutex);
        m_pool->aborted = true;
    }
    m_pool->changed.notify_all();
}

bool SphinxRecognizer::preload(std::string* error) {
    Decoder* decoder = acquire(error);
    if (!decoder)
        return false;
    giveBack(decoder);
    return true;
}

SphinxRecognizer::Result SphinxRecognizer::recognize(const char* pcm, std::size_t sampleCount) {
    Result result;
    Decoder* d = acquire(&result.error);
    if (!d)
        return result;
    struct Return {
        SphinxRecognizer* self;
        Decoder* decoder;
        ~Return() { self->giveBack(decoder); }
    } giveBackLater{this, d};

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
        if (m_pool->aborted) {
            // Not ended: ending runs the final search passes over everything heard so far, which
            // takes seconds, and the process is about to go anyway.
            result.error = "The service is stopping";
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
