#include "WhisperEngine.h"

#include "LogMel.h"
#include "WhisperConfig.h"
#include "WhisperNetwork.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>

namespace lectaro::whisper {

namespace {

constexpr double kLogProbThreshold = -1.0;
constexpr double kCompressionThreshold = 2.4;
constexpr double kNoSpeechThreshold = 0.6;
// Above this the no-speech token alone decides: the small models answer silence with a confident
// " you" whose log-probability passes the threshold above.
constexpr double kSureNoSpeech = 0.8;
constexpr int kBestOf = 5; // samples drawn at each fallback temperature
// With the fallback, a pass whose text already compresses like a loop (above kCompressionThreshold)
// fails whatever follows: it ends there instead of running on to its last position, and a sample
// that loops is not kept over one that does not. Checked every few tokens, once the text is long
// enough that only repetition compresses that well.
constexpr size_t kLoopCheckFrom = 32;
constexpr size_t kLoopCheckEvery = 8;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

bool aborted(const DecodeOptions& o) {
    return o.abort && o.abort->load(std::memory_order_relaxed);
}

// log-softmax in place; returns nothing, rows of -inf stay -inf.
void logSoftmax(float* x, int n) {
    float mx = kNegInf;
    for (int i = 0; i < n; ++i)
        mx = std::max(mx, x[i]);
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += std::exp(static_cast<double>(x[i] - mx));
    const float lse = mx + static_cast<float>(std::log(sum));
    for (int i = 0; i < n; ++i)
        x[i] -= lse;
}

double compressionRatio(const std::vector<int>& tokens, const DecodeOptions& o) {
    QByteArray bytes;
    if (o.detokenize) {
        const std::string text = o.detokenize(tokens);
        bytes = QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    } else {
        for (int t : tokens) {
            bytes.append(static_cast<char>(t & 0xff));
            bytes.append(static_cast<char>((t >> 8) & 0xff));
            bytes.append(static_cast<char>((t >> 16) & 0xff));
        }
    }
    if (bytes.isEmpty())
        return 0;
    // qCompress prefixes the zlib stream with the 4-byte length.
    const qsizetype packed = qCompress(bytes, -1).size() - 4;
    return static_cast<double>(bytes.size()) / static_cast<double>(std::max<qsizetype>(packed, 1));
}

struct Pass {
    std::vector<int> tokens;
    double sumLogProb = 0;
    bool aborted = false;
    // Lecture-term bonus: the whole of it so far, the part of it on a term not yet complete, and
    // where in the terms' prefix tree the pass stands (0: the root).
    double bonus = 0;
    double partial = 0;
    int node = 0;
    bool loopEnded = false;
};

// The lecture terms' token sequences as a prefix tree; node 0 is the root.
class TermTree {
public:
    TermTree(const std::vector<std::vector<int>>& terms, double weight) : weight_(weight) {
        nodes_.emplace_back();
        if (weight <= 0)
            return;
        for (const std::vector<int>& term : terms) {
            if (term.empty())
                continue;
            int n = 0;
            for (int t : term) {
                const auto it = nodes_[n].next.find(t);
                if (it != nodes_[n].next.end()) {
                    n = it->second;
                } else {
                    nodes_[n].next.emplace(t, static_cast<int>(nodes_.size()));
                    n = static_cast<int>(nodes_.size());
                    nodes_.emplace_back();
                }
            }
            nodes_[n].end = true;
        }
        // Past a whole term, the tokens of a longer one ("chloroplast" + "s") gain nothing more:
        // the model's own odds choose between a term and its longer forms.
        for (std::size_t n = 0; n < nodes_.size(); ++n)
            for (const auto& [t, child] : nodes_[n].next)
                nodes_[child].gains = nodes_[n].gains && !nodes_[n].end;
    }
    bool empty() const { return nodes_[0].next.empty(); }
    // The tokens that go on from where p stands or start a term afresh.
    void followers(const Pass& p, std::vector<int>& out) const {
        for (const auto& [t, n] : nodes_[p.node].next)
            out.push_back(t);
        if (p.node != 0)
            for (const auto& [t, n] : nodes_[0].next)
                out.push_back(t);
    }
    // p's bonus, partial bonus and node after token t.
    void advance(Pass& p, int t) const {
        int n = child(p.node, t);
        if (n < 0 && p.node != 0) {
            // The match broke off: its bonus is taken back, and t may start another term.
            p.bonus -= p.partial;
            p.partial = 0;
            n = child(0, t);
        }
        if (n < 0) {
            p.node = 0;
            return;
        }
        if (nodes_[n].gains) {
            p.bonus += weight_;
            p.partial += weight_;
        }
        if (nodes_[n].end)
            p.partial = 0; // a whole term keeps its bonus
        p.node = nodes_[n].next.empty() ? 0 : n;
    }
    // At the end of the text an unfinished term gives its bonus back.
    static void finish(Pass& p) {
        p.bonus -= p.partial;
        p.partial = 0;
        p.node = 0;
    }

private:
    struct Node {
        std::map<int, int> next;
        bool end = false;
        bool gains = true; // reaching it adds the bonus
    };
    int child(int n, int t) const {
        const auto it = nodes_[n].next.find(t);
        return it == nodes_[n].next.end() ? -1 : it->second;
    }
    std::vector<Node> nodes_;
    double weight_;
};

class Decoder {
public:
    Decoder(const WhisperNetwork& net, const DecodeOptions& o, std::vector<float> encoded, int frames,
            std::vector<int> prefix, int sotIndex)
        : net_(net), cfg_(net.config()), o_(o), encoded_(std::move(encoded)), frames_(frames),
          prefix_(std::move(prefix)), sotIndex_(sotIndex), terms_(o.biasTerms, o.biasWeight) {
        // The reference caps a pass at half the decoder's positions.
        sampleLen_ = std::min(cfg_.maxTargetPositions / 2,
                              std::min(cfg_.maxLength, cfg_.maxTargetPositions) - static_cast<int>(prefix_.size()));
        if (o.maxTokens > 0)
            sampleLen_ = std::min(sampleLen_, o.maxTokens);
        suppressed_.assign(cfg_.vocabSize, 0);
        for (int t : cfg_.suppressTokens)
            if (t >= 0 && t < cfg_.vocabSize && !suppressed_[t]) {
                suppressed_[t] = 1;
                suppressedList_.push_back(t);
            }
    }

    double noSpeechProb() const { return noSpeech_; }

    bool loops(const std::vector<int>& tokens) const {
        return o_.temperatureFallback && tokens.size() >= kLoopCheckFrom && tokens.size() % kLoopCheckEvery == 0 &&
               compressionRatio(tokens, o_) > kCompressionThreshold;
    }

    // The shared prefix, run once; each pass starts from a copy of its state.
    void runPrefix() {
        // The self-attention cache holds the prefix and a pass's tokens, not all the decoder's
        // positions: every pass starts from a copy of it.
        net_.start(prefixState_, encoded_, frames_, std::max({o_.beamSize, kBestOf, 1}),
                   static_cast<int>(prefix_.size()) + sampleLen_);
        encoded_ = {}; // the cross-attention keys and values hold all the decoder needs of it
        std::vector<float> logits;
        const int n = static_cast<int>(prefix_.size());
        net_.step(prefixState_, prefix_.data(), n, {sotIndex_, n - 1}, logits);
        std::vector<float> sot(logits.begin(), logits.begin() + cfg_.vocabSize);
        logSoftmax(sot.data(), cfg_.vocabSize);
        noSpeech_ = std::exp(sot[cfg_.noSpeechToken]);
        firstLogits_.assign(logits.begin() + cfg_.vocabSize, logits.end());
    }

    Pass greedy(double temperature, uint64_t seed) {
        if (temperature > 0)
            return sample(temperature, seed);
        DecoderState s = prefixState_;
        std::vector<float> logits = firstLogits_;
        Pass p;
        for (int i = 0; i < sampleLen_; ++i) {
            if (aborted(o_)) {
                p.aborted = true;
                break;
            }
            filter(logits.data(), i == 0);
            logSoftmax(logits.data(), cfg_.vocabSize);
            const int next = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
            p.sumLogProb += logits[next];
            if (next == cfg_.eosToken)
                break;
            p.tokens.push_back(next);
            if (loops(p.tokens)) {
                p.loopEnded = true;
                break;
            }
            if (i + 1 < sampleLen_)
                net_.step(s, &next, 1, {0}, logits);
        }
        return p;
    }

    // kBestOf sequences sampled side by side; the most likely per token is kept.
    Pass sample(double temperature, uint64_t seed) {
        std::mt19937_64 rng(seed);
        DecoderState s = prefixState_;
        const int B = kBestOf;
        net_.widen(s, B);
        std::vector<float> logits;
        for (int b = 0; b < B; ++b)
            logits.insert(logits.end(), firstLogits_.begin(), firstLogits_.end());
        std::vector<Pass> seqs(B);
        std::vector<char> done(B, 0);
        std::vector<double> probs(cfg_.vocabSize);
        bool stop = false;
        for (int i = 0; i < sampleLen_ && !stop; ++i) {
            if (aborted(o_)) {
                for (Pass& p : seqs)
                    p.aborted = true;
                break;
            }
            std::vector<int> next(B, cfg_.eosToken);
            for (int b = 0; b < B; ++b) {
                if (done[b])
                    continue;
                float* l = logits.data() + static_cast<size_t>(b) * cfg_.vocabSize;
                filter(l, i == 0);
                float mx = kNegInf;
                for (int t = 0; t < cfg_.vocabSize; ++t)
                    mx = std::max(mx, l[t]);
                for (int t = 0; t < cfg_.vocabSize; ++t)
                    probs[t] = std::exp((l[t] - mx) / temperature);
                std::discrete_distribution<int> dist(probs.begin(), probs.end());
                next[b] = dist(rng);
                logSoftmax(l, cfg_.vocabSize);
                seqs[b].sumLogProb += l[next[b]];
                if (next[b] == cfg_.eosToken) {
                    done[b] = 1;
                } else {
                    seqs[b].tokens.push_back(next[b]);
                    if (loops(seqs[b].tokens)) {
                        seqs[b].loopEnded = true;
                        done[b] = 1;
                    }
                }
            }
            stop = std::all_of(done.begin(), done.end(), [](char d) { return d != 0; });
            if (!stop && i + 1 < sampleLen_)
                net_.step(s, next.data(), 1, {0}, logits);
        }
        return best(seqs);
    }

    Pass beam() {
        const int K = o_.beamSize;
        DecoderState s = prefixState_;
        std::vector<float> logits = firstLogits_;
        std::vector<Pass> live(1);
        std::vector<Pass> finished;
        bool wasAborted = false;
        for (int i = 0; i < sampleLen_; ++i) {
            if (aborted(o_)) {
                wasAborted = true;
                break;
            }
            struct Candidate {
                double score; // log-probability and term bonus
                double logProb;
                int parent;
                int token;
                Pass term; // bonus, partial and node only
            };
            std::vector<Candidate> cands;
            // Each beam's K + 1 likeliest tokens, the beams side by side on the network's threads
            // (otherwise they wait for this loop over the vocabulary).
            const int nLive = static_cast<int>(live.size());
            std::vector<int> top(static_cast<size_t>(nLive) * (K + 1));
#pragma omp parallel for schedule(static) if (nLive > 1)
            for (int b = 0; b < nLive; ++b) {
                float* l = logits.data() + static_cast<size_t>(b) * cfg_.vocabSize;
                filter(l, i == 0);
                logSoftmax(l, cfg_.vocabSize);
                topTokens(l, K + 1, top.data() + static_cast<size_t>(b) * (K + 1));
            }
            std::vector<int> extra;
            for (size_t b = 0; b < live.size(); ++b) {
                const float* l = logits.data() + b * cfg_.vocabSize;
                extra.assign(top.begin() + static_cast<long>(b * (K + 1)),
                             top.begin() + static_cast<long>((b + 1) * (K + 1)));
                if (!terms_.empty()) {
                    // A term's next token may lie below the model's top few: it competes with its bonus.
                    terms_.followers(live[b], extra);
                    std::sort(extra.begin() + K + 1, extra.end());
                    extra.erase(std::unique(extra.begin() + K + 1, extra.end()), extra.end());
                }
                for (size_t j = 0; j < extra.size(); ++j) {
                    const int t = extra[j];
                    if (j > static_cast<size_t>(K) &&
                        (l[t] == kNegInf ||
                         std::find(extra.begin(), extra.begin() + K + 1, t) != extra.begin() + K + 1))
                        continue;
                    Candidate c{0, live[b].sumLogProb + l[t], static_cast<int>(b), t, {}};
                    c.term.bonus = live[b].bonus;
                    c.term.partial = live[b].partial;
                    c.term.node = live[b].node;
                    if (!terms_.empty()) {
                        if (t == cfg_.eosToken)
                            TermTree::finish(c.term);
                        else
                            terms_.advance(c.term, t);
                    }
                    c.score = c.logProb + c.term.bonus;
                    cands.push_back(std::move(c));
                }
            }
            std::stable_sort(cands.begin(), cands.end(),
                             [](const Candidate& a, const Candidate& c) { return a.score > c.score; });
            std::vector<Pass> next;
            std::vector<int> parents, tokens;
            std::vector<Pass> newlyFinished;
            for (const Candidate& c : cands) {
                Pass p = live[c.parent];
                p.sumLogProb = c.logProb;
                p.bonus = c.term.bonus;
                p.partial = c.term.partial;
                p.node = c.term.node;
                if (c.token == cfg_.eosToken) {
                    newlyFinished.push_back(std::move(p));
                } else {
                    p.tokens.push_back(c.token);
                    next.push_back(std::move(p));
                    parents.push_back(c.parent);
                    tokens.push_back(c.token);
                    if (static_cast<int>(next.size()) == K)
                        break;
                }
            }
            for (Pass& p : newlyFinished) {
                if (static_cast<int>(finished.size()) >= K)
                    break;
                finished.push_back(std::move(p));
            }
            live = std::move(next);
            if (static_cast<int>(finished.size()) >= K || live.empty())
                break;
            if (std::all_of(live.begin(), live.end(), [&](const Pass& p) { return loops(p.tokens); })) {
                for (Pass& p : live)
                    p.loopEnded = true;
                break;
            }
            if (i + 1 < sampleLen_) {
                net_.reorder(s, parents);
                net_.step(s, tokens.data(), 1, {0}, logits);
            }
        }
        for (Pass& p : live) {
            if (static_cast<int>(finished.size()) >= K)
                break;
            TermTree::finish(p);
            finished.push_back(std::move(p));
        }
        Pass p = best(finished);
        p.aborted = wasAborted;
        return p;
    }

private:
    // The n likeliest tokens of l, likeliest first, ties to the lower id.
    void topTokens(const float* l, int n, int* out) const {
        int filled = 0;
        for (int t = 0; t < cfg_.vocabSize; ++t) {
            if (filled == n && !(l[t] > l[out[n - 1]]))
                continue; // ties keep the lower id already held
            int j = filled < n ? filled++ : n - 1;
            while (j > 0 && l[t] > l[out[j - 1]]) {
                out[j] = out[j - 1];
                --j;
            }
            out[j] = t;
        }
    }

    void filter(float* l, bool first) const {
        for (int t : suppressedList_)
            l[t] = kNegInf;
        if (first)
            for (int t : cfg_.beginSuppressTokens)
                l[t] = kNegInf;
    }

    // The reference's ranking: total log-probability (with any term bonus) over the number of tokens;
    // a loop, ended early, only when every one is.
    static Pass best(std::vector<Pass>& seqs) {
        if (seqs.empty())
            return {};
        const bool anyWhole = std::any_of(seqs.begin(), seqs.end(), [](const Pass& p) { return !p.loopEnded; });
        size_t bestIdx = 0;
        double bestScore = -std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < seqs.size(); ++i) {
            if (anyWhole && seqs[i].loopEnded)
                continue;
            const double score = (seqs[i].sumLogProb + seqs[i].bonus) / std::max<size_t>(1, seqs[i].tokens.size());
            if (score > bestScore) {
                bestScore = score;
                bestIdx = i;
            }
        }
        return std::move(seqs[bestIdx]);
    }

    const WhisperNetwork& net_;
    const WhisperConfig& cfg_;
    const DecodeOptions& o_;
    std::vector<float> encoded_;
    int frames_;
    std::vector<int> prefix_;
    int sotIndex_;
    int sampleLen_ = 0;
    std::vector<char> suppressed_;
    std::vector<int> suppressedList_;
    TermTree terms_;
    DecoderState prefixState_;
    std::vector<float> firstLogits_;
    double noSpeech_ = 0;
};

} // namespace

WhisperModel::WhisperModel() = default;
WhisperModel::~WhisperModel() = default;

std::shared_ptr<const WhisperModel> WhisperModel::load(const std::string& folder, Precision precision) {
    std::shared_ptr<WhisperModel> m(new WhisperModel());
    m->config_ = std::make_unique<WhisperConfig>(WhisperConfig::load(folder));
    m->network_ = std::make_unique<WhisperNetwork>(*m->config_, folder + "/model.safetensors", precision);
    return m;
}

const WhisperConfig& WhisperModel::config() const {
    return *config_;
}
const WhisperNetwork& WhisperModel::network() const {
    return *network_;
}

int WhisperModel::languageToken(const std::string& code) const {
    const auto it = config_->langToId.find(code);
    return it == config_->langToId.end() ? -1 : it->second;
}

DecodeResult WhisperModel::transcribe(std::span<const int16_t> pcm, const std::string& language,
                                      const std::vector<int>& prompt, const DecodeOptions& options,
                                      DecodeTimings* timings) const {
    std::vector<float> f(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i)
        f[i] = pcm[i] / 32768.0f;
    return transcribe(std::span<const float>(f), language, prompt, options, timings);
}

DecodeResult WhisperModel::transcribe(std::span<const float> pcm, const std::string& language,
                                      const std::vector<int>& prompt, const DecodeOptions& options,
                                      DecodeTimings* timings) const {
    const WhisperConfig& c = *config_;
    std::vector<int> prefix;
    if (!prompt.empty()) {
        prefix.push_back(c.prevSotToken);
        const size_t keep = std::min(prompt.size(), static_cast<size_t>(c.maxTargetPositions / 2 - 1));
        prefix.insert(prefix.end(), prompt.end() - static_cast<long>(keep), prompt.end());
    }
    const int sotIndex = static_cast<int>(prefix.size());
    prefix.push_back(c.decoderStartToken);
    if (!c.langToId.empty()) {
        const int lang = languageToken(language);
        if (lang < 0)
            throw std::invalid_argument("the model knows no language \"" + language + "\"");
        prefix.push_back(lang);
        prefix.push_back(c.transcribeToken);
    }
    prefix.push_back(c.noTimestampsToken);
    for (int t : prompt)
        if (t < 0 || t >= c.vocabSize)
            throw std::invalid_argument("prompt token " + std::to_string(t) + " outside the vocabulary");

    DecodeTimings local;
    DecodeTimings& tm = timings ? *timings : local;
    tm = {};
    DecodeResult result;
    auto t0 = Clock::now();
    const std::vector<float> mel = logMel(pcm, c.numMelBins);
    tm.melSeconds = since(t0);
    int frames = kWindowFrames;
    if (options.shortClipEncoder) {
        const int clip = static_cast<int>((std::min(pcm.size(), size_t{kWindowSamples}) + kHop - 1) / kHop);
        frames = std::min(kWindowFrames, clip + static_cast<int>(options.shortClipMarginSeconds * kSampleRate / kHop));
        frames += frames % 2;
    }
    frames = std::min(frames, 2 * c.maxSourcePositions);
    if (aborted(options)) {
        result.aborted = true;
        return result;
    }
    t0 = Clock::now();
    std::vector<float> encoded = network_->encode(mel.data(), kWindowFrames, frames, options.abort);
    tm.encoderSeconds = since(t0);
    if (encoded.empty()) {
        result.aborted = true;
        return result;
    }
    t0 = Clock::now();
    Decoder dec(*network_, options, std::move(encoded), frames / 2, prefix, sotIndex);
    dec.runPrefix();
    result.noSpeechProb = dec.noSpeechProb();
    const std::vector<double> temperatures =
        options.temperatureFallback ? std::vector<double>{0.0, 0.2, 0.4, 0.6, 0.8, 1.0} : std::vector<double>{0.0};
    Pass pass;
    // When every temperature fails, the likeliest pass that does not loop is kept, as the other
    // implementations do: the last one, sampled at the highest temperature, is the most random
    // (over speech the model hears poorly, words of other scripts and languages at -3 to -5).
    Pass kept;
    DecodeResult keptFigures;
    bool failed = false;
    for (size_t i = 0; i < temperatures.size(); ++i) {
        const double t = temperatures[i];
        pass = (t == 0 && options.beamSize > 1) ? dec.beam() : dec.greedy(t, options.seed + i);
        ++tm.passes;
        result.temperature = t;
        result.fellBack = t > 0;
        result.avgLogProb = pass.sumLogProb / static_cast<double>(pass.tokens.size() + 1);
        result.compressionRatio = compressionRatio(pass.tokens, options);
        tm.passList.push_back(
            {t, static_cast<int>(pass.tokens.size()), result.avgLogProb, result.compressionRatio, pass.loopEnded});
        if (pass.aborted || aborted(options)) {
            result.aborted = true;
            break;
        }
        failed = result.compressionRatio > kCompressionThreshold || result.avgLogProb < kLogProbThreshold;
        if (result.noSpeechProb > kNoSpeechThreshold && result.avgLogProb < kLogProbThreshold)
            failed = false; // silence: no temperature will make words of it
        if (!failed)
            break;
        const auto loopsOf = [](const DecodeResult& r) { return r.compressionRatio > kCompressionThreshold; };
        if (i == 0 || (loopsOf(keptFigures) && !loopsOf(result)) ||
            (loopsOf(keptFigures) == loopsOf(result) && result.avgLogProb > keptFigures.avgLogProb)) {
            kept = std::move(pass);
            keptFigures = result;
        }
    }
    if (failed && !result.aborted) {
        pass = std::move(kept);
        result.temperature = keptFigures.temperature;
        result.avgLogProb = keptFigures.avgLogProb;
        result.compressionRatio = keptFigures.compressionRatio;
        result.fellBack = tm.passes > 1;
    }
    tm.decoderSeconds = since(t0);
    result.tokens = std::move(pass.tokens);
    if ((result.noSpeechProb > kNoSpeechThreshold && result.avgLogProb < kLogProbThreshold) ||
        result.noSpeechProb > kSureNoSpeech) {
        result.noSpeech = true;
        result.tokens.clear();
    }
    return result;
}

} // namespace lectaro::whisper
