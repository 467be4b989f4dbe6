#include "WhisperNetwork.h"

#include "Gemm.h"
#include "VectorMath.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace lectaro::whisper {

namespace {

constexpr float kLayerNormEps = 1e-5f;

void layerNorm(const float* x, float* y, int rows, int d, const Norm& n) {
#pragma omp parallel for if (rows > 64)
    for (int r = 0; r < rows; ++r) {
        const float* xr = x + static_cast<size_t>(r) * d;
        float* yr = y + static_cast<size_t>(r) * d;
        double mean = 0;
        for (int i = 0; i < d; ++i)
            mean += xr[i];
        mean /= d;
        double var = 0;
        for (int i = 0; i < d; ++i) {
            const double c = xr[i] - mean;
            var += c * c;
        }
        var /= d;
        const float inv = static_cast<float>(1.0 / std::sqrt(var + kLayerNormEps));
        const float m = static_cast<float>(mean);
        for (int i = 0; i < d; ++i)
            yr[i] = (xr[i] - m) * inv * n.gamma[i] + n.beta[i];
    }
}

// y = x·Wᵀ + b, or y += x·Wᵀ + b when accumulating onto a residual.
void project(const float* x, int rows, const Linear& l, float* y, bool accumulate = false) {
    if (l.wb)
        gemmBf16(rows, l.out, l.in, x, l.wb, y, accumulate ? 1.0f : 0.0f);
    else
        gemm(false, true, rows, l.out, l.in, x, l.in, l.w, l.in, y, l.out, accumulate ? 1.0f : 0.0f);
    if (l.b) {
#pragma omp parallel for if (rows > 64)
        for (int r = 0; r < rows; ++r) {
            float* yr = y + static_cast<size_t>(r) * l.out;
            for (int i = 0; i < l.out; ++i)
                yr[i] += l.b[i];
        }
    }
}

// GELU over a large buffer, in slices shared among the threads.
void geluAll(float* x, size_t n) {
    constexpr size_t kSlice = 16384;
    const long slices = static_cast<long>((n + kSlice - 1) / kSlice);
#pragma omp parallel for if (slices > 4) schedule(static)
    for (long i = 0; i < slices; ++i) {
        const size_t begin = static_cast<size_t>(i) * kSlice;
        gelu(x + begin, std::min(kSlice, n - begin));
    }
}

void softmaxRows(float* s, int rows, int n) {
#pragma omp parallel for if (static_cast <long>(rows) * n > 65536)
    for (int r = 0; r < rows; ++r)
        softmaxRow(s + static_cast<size_t>(r) * n, n);
}

void scale(float* x, size_t n, float f) {
    for (size_t i = 0; i < n; ++i)
        x[i] *= f;
}

} // namespace

const float* WhisperNetwork::weight(const std::string& name, const std::vector<int64_t>& shape) {
    const TensorInfo& t = file_->tensor(name);
    if (t.shape != shape)
        throw ModelError(file_->path() + ": the tensor \"" + name + "\" has the shape " + shapeText(t.shape) +
                         ", the configuration calls for " + shapeText(shape));
    // F32 tensors are used where they lie in the mapping; others are widened once.
    if (t.dtype == DType::F32 && reinterpret_cast<uintptr_t>(t.data) % alignof(float) == 0)
        return reinterpret_cast<const float*>(t.data);
    owned_.push_back(file_->floats(name, shape));
    return owned_.back().data();
}

Linear WhisperNetwork::loadLinear(const std::string& name, int in, int out, bool bias) {
    Linear l;
    l.in = in;
    l.out = out;
    l.w = weight(name + ".weight", {out, in});
    if (bias)
        l.b = weight(name + ".bias", {out});
    return l;
}

Norm WhisperNetwork::loadNorm(const std::string& name, int dim) {
    return Norm{weight(name + ".weight", {dim}), weight(name + ".bias", {dim})};
}

Attention WhisperNetwork::loadAttention(const std::string& name, int d) {
    return Attention{loadLinear(name + ".q_proj", d, d, true), loadLinear(name + ".k_proj", d, d, false),
                     loadLinear(name + ".v_proj", d, d, true), loadLinear(name + ".out_proj", d, d, true)};
}

void WhisperNetwork::holdInBf16(Linear& l, const std::string& name) {
    const size_t n = static_cast<size_t>(l.in) * l.out;
    std::vector<uint16_t>& w = bf16_.emplace_back(n);
    for (size_t i = 0; i < n; ++i)
        w[i] = toBf16(l.w[i]);
    l.wb = w.data();
    l.w = nullptr;
    // Converted one tensor at a time, so that the file's pages and the copies never all stay at once.
    if (file_->tensor(name).dtype == DType::F32)
        file_->release(name);
}

WhisperNetwork::WhisperNetwork(const WhisperConfig& config, const std::string& safetensorsPath, Precision precision)
    : cfg_(config), file_(std::make_unique<SafeTensorsFile>(safetensorsPath)), precision_(precision) {
    const int d = cfg_.dModel;
    owned_.reserve(16);
    const bool bf16 = precision_ == Precision::BF16;
    conv1_ = Linear{weight("model.encoder.conv1.weight", {d, cfg_.numMelBins, 3}),
                    weight("model.encoder.conv1.bias", {d}), cfg_.numMelBins * 3, d};
    conv2_ = Linear{weight("model.encoder.conv2.weight", {d, d, 3}), weight("model.encoder.conv2.bias", {d}), d * 3, d};
    if (bf16) {
        holdInBf16(conv1_, "model.encoder.conv1.weight");
        holdInBf16(conv2_, "model.encoder.conv2.weight");
    }
    encPos_ = weight("model.encoder.embed_positions.weight", {cfg_.maxSourcePositions, d});
    for (int i = 0; i < cfg_.encoderLayers; ++i) {
        const std::string p = "model.encoder.layers." + std::to_string(i);
        EncoderLayer l;
        l.attnNorm = loadNorm(p + ".self_attn_layer_norm", d);
        l.attn = loadAttention(p + ".self_attn", d);
        l.ffnNorm = loadNorm(p + ".final_layer_norm", d);
        l.fc1 = loadLinear(p + ".fc1", d, cfg_.encoderFfn, true);
        l.fc2 = loadLinear(p + ".fc2", cfg_.encoderFfn, d, true);
        if (bf16) {
            holdInBf16(l.attn.q, p + ".self_attn.q_proj.weight");
            holdInBf16(l.attn.k, p + ".self_attn.k_proj.weight");
            holdInBf16(l.attn.v, p + ".self_attn.v_proj.weight");
            holdInBf16(l.attn.o, p + ".self_attn.out_proj.weight");
            holdInBf16(l.fc1, p + ".fc1.weight");
            holdInBf16(l.fc2, p + ".fc2.weight");
        }
        enc_.push_back(l);
    }
    encNorm_ = loadNorm("model.encoder.layer_norm", d);
    embed_ = weight("model.decoder.embed_tokens.weight", {cfg_.vocabSize, d});
    decPos_ = weight("model.decoder.embed_positions.weight", {cfg_.maxTargetPositions, d});
    for (int i = 0; i < cfg_.decoderLayers; ++i) {
        const std::string p = "model.decoder.layers." + std::to_string(i);
        DecoderLayer l;
        l.selfNorm = loadNorm(p + ".self_attn_layer_norm", d);
        l.self = loadAttention(p + ".self_attn", d);
        l.crossNorm = loadNorm(p + ".encoder_attn_layer_norm", d);
        l.cross = loadAttention(p + ".encoder_attn", d);
        l.ffnNorm = loadNorm(p + ".final_layer_norm", d);
        l.fc1 = loadLinear(p + ".fc1", d, cfg_.decoderFfn, true);
        l.fc2 = loadLinear(p + ".fc2", cfg_.decoderFfn, d, true);
        if (bf16) {
            for (auto [linear, name] : {std::pair{&l.self.q, ".self_attn.q_proj"},
                                        {&l.self.k, ".self_attn.k_proj"},
                                        {&l.self.v, ".self_attn.v_proj"},
                                        {&l.self.o, ".self_attn.out_proj"},
                                        {&l.cross.q, ".encoder_attn.q_proj"},
                                        {&l.cross.k, ".encoder_attn.k_proj"},
                                        {&l.cross.v, ".encoder_attn.v_proj"},
                                        {&l.cross.o, ".encoder_attn.out_proj"},
                                        {&l.fc1, ".fc1"},
                                        {&l.fc2, ".fc2"}})
                holdInBf16(*linear, p + name + ".weight");
        }
        dec_.push_back(l);
    }
    decNorm_ = loadNorm("model.decoder.layer_norm", d);
    // The published models tie the output projection to the embedding and leave it out of the file.
    outProj_ = file_->has("proj_out.weight") ? weight("proj_out.weight", {cfg_.vocabSize, d}) : embed_;
    if (bf16) {
        // Every step reads the whole projection, while a step's lookup reads one row per token.
        Linear out{outProj_, nullptr, d, cfg_.vocabSize};
        holdInBf16(out, file_->has("proj_out.weight") ? "proj_out.weight" : "model.decoder.embed_tokens.weight");
        outProjB_ = out.wb;
    }
}

std::vector<float> WhisperNetwork::encode(const float* mel, int stride, int frames,
                                          const std::atomic<bool>* abort) const {
    const int d = cfg_.dModel;
    const int nMels = cfg_.numMelBins;
    const int T = frames / 2;
    if (frames <= 0 || frames % 2 != 0 || T > cfg_.maxSourcePositions)
        throw std::invalid_argument("encoder input of " + std::to_string(frames) + " frames");
    // conv1 (kernel 3, padding 1) as one product over the unrolled input.
    std::vector<float> col(static_cast<size_t>(frames) * nMels * 3);
#pragma omp parallel for
    for (int t = 0; t < frames; ++t)
        for (int c = 0; c < nMels; ++c)
            for (int k = 0; k < 3; ++k) {
                const int src = t + k - 1;
                col[(static_cast<size_t>(t) * nMels + c) * 3 + k] =
                    src >= 0 && src < frames ? mel[static_cast<size_t>(c) * stride + src] : 0.0f;
            }
    std::vector<float> h1(static_cast<size_t>(frames) * d);
    project(col.data(), frames, conv1_, h1.data());
    geluAll(h1.data(), h1.size());
    // conv2 (kernel 3, stride 2, padding 1).
    col.assign(static_cast<size_t>(T) * d * 3, 0.0f);
#pragma omp parallel for
    for (int t = 0; t < T; ++t)
        for (int k = 0; k < 3; ++k) {
            const int src = 2 * t + k - 1;
            if (src < 0 || src >= frames)
                continue;
            const float* in = h1.data() + static_cast<size_t>(src) * d;
            float* out = col.data() + static_cast<size_t>(t) * d * 3 + k;
            for (int c = 0; c < d; ++c)
                out[static_cast<size_t>(c) * 3] = in[c];
        }
    std::vector<float> x(static_cast<size_t>(T) * d);
    project(col.data(), T, conv2_, x.data());
    geluAll(x.data(), x.size());
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += encPos_[i];
    col.clear();
    col.shrink_to_fit();
    h1.clear();
    h1.shrink_to_fit();

    const int heads = cfg_.encoderHeads;
    const int hd = d / heads;
    const float qScale = 1.0f / std::sqrt(static_cast<float>(hd));
    std::vector<float> h(x.size()), q(x.size()), k(x.size()), v(x.size()), att(x.size());
    std::vector<float> scores(static_cast<size_t>(T) * T);
    std::vector<float> ffn(static_cast<size_t>(T) * cfg_.encoderFfn);
    for (const EncoderLayer& l : enc_) {
        // A stop asked for mid-encode ends it at the next layer rather than after all of them.
        if (abort && abort->load(std::memory_order_relaxed))
            return {};
        layerNorm(x.data(), h.data(), T, d, l.attnNorm);
        project(h.data(), T, l.attn.q, q.data());
        project(h.data(), T, l.attn.k, k.data());
        project(h.data(), T, l.attn.v, v.data());
        scale(q.data(), q.size(), qScale);
        for (int hh = 0; hh < heads; ++hh) {
            gemm(false, true, T, T, hd, q.data() + hh * hd, d, k.data() + hh * hd, d, scores.data(), T);
            softmaxRows(scores.data(), T, T);
            gemm(false, false, T, hd, T, scores.data(), T, v.data() + hh * hd, d, att.data() + hh * hd, d);
        }
        project(att.data(), T, l.attn.o, x.data(), true);
        layerNorm(x.data(), h.data(), T, d, l.ffnNorm);
        project(h.data(), T, l.fc1, ffn.data());
        geluAll(ffn.data(), ffn.size());
        project(ffn.data(), T, l.fc2, x.data(), true);
    }
    layerNorm(x.data(), x.data(), T, d, encNorm_);
    return x;
}

void WhisperNetwork::start(DecoderState& s, const std::vector<float>& encoded, int frames, int maxBeams,
                           int positions) const {
    const int d = cfg_.dModel;
    const size_t L = dec_.size();
    s.beams = 1;
    s.length = 0;
    s.frames = frames;
    s.capacity = positions > 0 ? std::min(positions, cfg_.maxTargetPositions) : cfg_.maxTargetPositions;
    s.selfK.assign(L * maxBeams * s.capacity * d, 0.0f);
    s.selfV.assign(s.selfK.size(), 0.0f);
    auto crossK = std::make_shared<std::vector<float>>(L * frames * d);
    auto crossV = std::make_shared<std::vector<float>>(L * frames * d);
    for (size_t i = 0; i < L; ++i) {
        project(encoded.data(), frames, dec_[i].cross.k, crossK->data() + i * frames * d);
        project(encoded.data(), frames, dec_[i].cross.v, crossV->data() + i * frames * d);
    }
    s.crossK = std::move(crossK);
    s.crossV = std::move(crossV);
}

void WhisperNetwork::step(DecoderState& s, const int* tokens, int n, const std::vector<int>& rows,
                          std::vector<float>& logits) const {
    const int d = cfg_.dModel;
    const int B = s.beams;
    const int R = B * n;
    const int p0 = s.length;
    if (p0 + n > s.capacity)
        throw std::length_error("the decoder's positions are used up");
    const int heads = cfg_.decoderHeads;
    const int hd = d / heads;
    const float qScale = 1.0f / std::sqrt(static_cast<float>(hd));
    const size_t beamStride = static_cast<size_t>(s.capacity) * d;
    const size_t maxBeams = s.selfK.size() / (dec_.size() * beamStride);
    const size_t layerStride = maxBeams * beamStride;
    const size_t rd = static_cast<size_t>(R) * d;
    s.x.resize(rd);
    s.h.resize(rd);
    s.q.resize(rd);
    s.k.resize(rd);
    s.v.resize(rd);
    s.att.resize(rd);
    s.ffn.resize(static_cast<size_t>(R) * cfg_.decoderFfn);
    // A row of scores per head (and beam), so that the heads run side by side.
    s.scores.resize(static_cast<size_t>(heads) *
                    std::max(static_cast<size_t>(R) * s.frames, static_cast<size_t>(B) * s.capacity));
    const float embedScale = cfg_.scaleEmbedding ? std::sqrt(static_cast<float>(d)) : 1.0f;
    for (int r = 0; r < R; ++r) {
        const int tok = tokens[r];
        if (tok < 0 || tok >= cfg_.vocabSize)
            throw std::invalid_argument("token id " + std::to_string(tok) + " outside the vocabulary");
        const float* e = embed_ + static_cast<size_t>(tok) * d;
        const float* p = decPos_ + static_cast<size_t>(p0 + r % n) * d;
        float* xr = s.x.data() + static_cast<size_t>(r) * d;
        for (int i = 0; i < d; ++i)
            xr[i] = e[i] * embedScale + p[i];
    }
    for (size_t li = 0; li < dec_.size(); ++li) {
        const DecoderLayer& l = dec_[li];
        // Self-attention over the sequence so far, each beam its own.
        layerNorm(s.x.data(), s.h.data(), R, d, l.selfNorm);
        project(s.h.data(), R, l.self.q, s.q.data());
        project(s.h.data(), R, l.self.k, s.k.data());
        project(s.h.data(), R, l.self.v, s.v.data());
        scale(s.q.data(), rd, qScale);
        float* K = s.selfK.data() + li * layerStride;
        float* V = s.selfV.data() + li * layerStride;
        for (int b = 0; b < B; ++b)
            for (int i = 0; i < n; ++i) {
                const size_t r = static_cast<size_t>(b) * n + i;
                std::memcpy(K + b * beamStride + static_cast<size_t>(p0 + i) * d, s.k.data() + r * d, d * 4);
                std::memcpy(V + b * beamStride + static_cast<size_t>(p0 + i) * d, s.v.data() + r * d, d * 4);
            }
#pragma omp parallel for collapse(2) schedule(static) if (B * heads > 1)
        for (int b = 0; b < B; ++b)
            for (int hh = 0; hh < heads; ++hh)
                for (int i = 0; i < n; ++i) {
                    const size_t r = static_cast<size_t>(b) * n + i;
                    const int len = p0 + i + 1;
                    const float* qv = s.q.data() + r * d + hh * hd;
                    float* sc = s.scores.data() + (static_cast<size_t>(b) * heads + hh) * s.capacity;
                    for (int j = 0; j < len; ++j) {
                        const float* kv = K + b * beamStride + static_cast<size_t>(j) * d + hh * hd;
                        float acc = 0;
                        for (int c = 0; c < hd; ++c)
                            acc += qv[c] * kv[c];
                        sc[j] = acc;
                    }
                    softmaxRow(sc, len);
                    float* out = s.att.data() + r * d + hh * hd;
                    std::fill(out, out + hd, 0.0f);
                    for (int j = 0; j < len; ++j) {
                        const float* vv = V + b * beamStride + static_cast<size_t>(j) * d + hh * hd;
                        const float w = sc[j];
                        for (int c = 0; c < hd; ++c)
                            out[c] += w * vv[c];
                    }
                }
        project(s.att.data(), R, l.self.o, s.x.data(), true);
        // Cross-attention: all beams share the audio's keys and values, so one product per head.
        layerNorm(s.x.data(), s.h.data(), R, d, l.crossNorm);
        project(s.h.data(), R, l.cross.q, s.q.data());
        scale(s.q.data(), rd, qScale);
        const float* CK = s.crossK->data() + li * s.frames * d;
        const float* CV = s.crossV->data() + li * s.frames * d;
#pragma omp parallel for schedule(static)
        for (int hh = 0; hh < heads; ++hh) {
            float* sc = s.scores.data() + static_cast<size_t>(hh) * R * s.frames;
            gemm(false, true, R, s.frames, hd, s.q.data() + hh * hd, d, CK + hh * hd, d, sc, s.frames);
            softmaxRows(sc, R, s.frames);
            gemm(false, false, R, hd, s.frames, sc, s.frames, CV + hh * hd, d, s.att.data() + hh * hd, d);
        }
        project(s.att.data(), R, l.cross.o, s.x.data(), true);
        layerNorm(s.x.data(), s.h.data(), R, d, l.ffnNorm);
        project(s.h.data(), R, l.fc1, s.ffn.data());
        geluAll(s.ffn.data(), s.ffn.size());
        project(s.ffn.data(), R, l.fc2, s.x.data(), true);
    }
    s.length += n;
    if (rows.empty())
        return;
    const int out = B * static_cast<int>(rows.size());
    s.scratch.resize(static_cast<size_t>(out) * d);
    for (int b = 0; b < B; ++b)
        for (size_t ri = 0; ri < rows.size(); ++ri)
            layerNorm(s.x.data() + (static_cast<size_t>(b) * n + rows[ri]) * d,
                      s.scratch.data() + (b * rows.size() + ri) * d, 1, d, decNorm_);
    logits.resize(static_cast<size_t>(out) * cfg_.vocabSize);
    if (outProjB_)
        gemmBf16(out, cfg_.vocabSize, d, s.scratch.data(), outProjB_, logits.data());
    else
        gemm(false, true, out, cfg_.vocabSize, d, s.scratch.data(), d, outProj_, d, logits.data(), cfg_.vocabSize);
}

void WhisperNetwork::widen(DecoderState& s, int beams) const {
    const int d = cfg_.dModel;
    const size_t beamStride = static_cast<size_t>(s.capacity) * d;
    const size_t maxBeams = s.selfK.size() / (dec_.size() * beamStride);
    if (static_cast<size_t>(beams) > maxBeams)
        throw std::invalid_argument("more beams than the state holds");
    const size_t used = static_cast<size_t>(s.length) * d;
    for (size_t li = 0; li < dec_.size(); ++li)
        for (int b = 1; b < beams; ++b)
            for (auto* buf : {&s.selfK, &s.selfV}) {
                float* base = buf->data() + li * maxBeams * beamStride;
                std::memcpy(base + b * beamStride, base, used * 4);
            }
    s.beams = beams;
}

void WhisperNetwork::reorder(DecoderState& s, const std::vector<int>& parents) const {
    const int d = cfg_.dModel;
    const size_t beamStride = static_cast<size_t>(s.capacity) * d;
    const size_t maxBeams = s.selfK.size() / (dec_.size() * beamStride);
    const size_t used = static_cast<size_t>(s.length) * d;
    bool identity = true;
    for (size_t b = 0; b < parents.size(); ++b)
        identity = identity && parents[b] == static_cast<int>(b);
    if (identity && static_cast<int>(parents.size()) == s.beams)
        return;
    std::vector<float> copy(static_cast<size_t>(s.beams) * used);
    for (size_t li = 0; li < dec_.size(); ++li)
        for (auto* buf : {&s.selfK, &s.selfV}) {
            float* base = buf->data() + li * maxBeams * beamStride;
            for (int b = 0; b < s.beams; ++b)
                std::memcpy(copy.data() + b * used, base + b * beamStride, used * 4);
            for (size_t b = 0; b < parents.size(); ++b)
                std::memcpy(base + b * beamStride, copy.data() + parents[b] * used, used * 4);
        }
    s.beams = static_cast<int>(parents.size());
}

} // namespace lectaro::whisper
