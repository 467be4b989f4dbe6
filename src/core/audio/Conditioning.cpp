#include "core/audio/Conditioning.h"

#include "core/audio/WavWriter.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace lectaro::audio {

namespace {

inline int32_t sampleAt(const int16_t* p) {
    return qFromLittleEndian<qint16>(p);
}

// Mean of one frame as a 32-bit float: the integer sum is exact in float for up to 512 channels,
// so this is the float sum divided by the channel count, correctly rounded. Channels is the count
// when known at compile time (halving is exact, so stereo multiplies by 0.5), 0 when it is not.
template <int Channels> inline float frameMean(const int16_t* frame, int channels) {
    if constexpr (Channels == 1) {
        return static_cast<float>(sampleAt(frame));
    } else if constexpr (Channels == 2) {
        return static_cast<float>(sampleAt(frame) + sampleAt(frame + 1)) * 0.5F;
    } else {
        int32_t sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += sampleAt(frame + c);
        return static_cast<float>(sum) / static_cast<float>(channels);
    }
}

template <int Channels> inline std::size_t stride(int channels) {
    return Channels > 0 ? static_cast<std::size_t>(Channels) : static_cast<std::size_t>(channels);
}

// Frames laid out one after another in a single buffer.
template <int Channels> class ContiguousFrames {
public:
    ContiguousFrames(const int16_t* samples, int channels) : m_samples(samples), m_channels(channels) {}
    float mono(std::size_t f) const {
        return frameMean<Channels>(m_samples + f * stride<Channels>(m_channels), m_channels);
    }
    // The two frames the interpolation needs; `f` never decreases from one call to the next.
    void pair(std::size_t f, std::size_t c, float& a, float& b) {
        a = mono(f);
        b = c == f ? a : mono(c);
    }

private:
    const int16_t* m_samples;
    int m_channels;
};

// Frames spread over the stream's blocks, read in place without joining them first. A cursor follows
// the interpolation positions, which only move forward.
template <int Channels> class BlockFrames {
public:
    BlockFrames(const std::vector<QByteArray>& blocks, int channels) : m_blocks(blocks), m_channels(channels) {
        m_length = framesIn(0);
        m_data = m_length ? frameIn(0, 0) : nullptr;
    }
    float mono(std::size_t f) { return frameMean<Channels>(locate(f), m_channels); }
    void pair(std::size_t f, std::size_t c, float& a, float& b) {
        const int16_t* frame = locate(f);
        a = frameMean<Channels>(frame, m_channels);
        if (c == f) {
            b = a;
        } else if (c < m_start + m_length) {
            b = frameMean<Channels>(frame + stride<Channels>(m_channels), m_channels);
        } else {
            // c is the first frame of the next block that holds any.
            std::size_t next = m_block + 1;
            while (framesIn(next) == 0)
                ++next;
            b = frameMean<Channels>(frameIn(next, 0), m_channels);
        }
    }

private:
    std::size_t framesIn(std::size_t block) const {
        if (block >= m_blocks.size())
            return 0;
        return static_cast<std::size_t>(m_blocks[block].size()) / (2 * stride<Channels>(m_channels));
    }
    const int16_t* frameIn(std::size_t block, std::size_t offset) const {
        return reinterpret_cast<const int16_t*>(m_blocks[block].constData()) + offset * stride<Channels>(m_channels);
    }
    const int16_t* locate(std::size_t f) {
        while (f >= m_start + m_length) {
            m_start += m_length;
            ++m_block;
            m_length = framesIn(m_block);
            m_data = m_length ? frameIn(m_block, 0) : nullptr;
        }
        return m_data + (f - m_start) * stride<Channels>(m_channels);
    }

    const std::vector<QByteArray>& m_blocks;
    int m_channels;
    std::size_t m_block = 0;
    std::size_t m_start = 0;
    std::size_t m_length = 0;
    const int16_t* m_data = nullptr;
};

// Calls fn with the frame reader for the channel count, specialised for mono and stereo.
template <template <int> class Frames, typename Source, typename Fn>
auto withFrames(const Source& source, int channels, Fn&& fn) {
    if (channels == 1) {
        Frames<1> frames(source, channels);
        return fn(frames);
    }
    if (channels == 2) {
        Frames<2> frames(source, channels);
        return fn(frames);
    }
    Frames<0> frames(source, channels);
    return fn(frames);
}

int highPassWindow(int cutoff, int sampleRate) {
    return std::max(3, static_cast<int>(static_cast<double>(sampleRate) / static_cast<double>(cutoff)));
}

// Mix-down and resampling in one pass: only the frames the interpolation touches are mixed.
template <typename Frames> void resampleInto(Frames& frames, std::size_t n, int rate, std::vector<double>& y) {
    const std::size_t m = conditionedLength(n, rate);
    y.resize(m);
    if (rate == config::TARGET_SAMPLE_RATE) {
        for (std::size_t i = 0; i < m; ++i)
            y[i] = frames.mono(i);
        return;
    }
    if (m == 0)
        return;
    if (m == 1) {
        y[0] = frames.mono(0);
        return;
    }
    const double step = static_cast<double>(n - 1) / static_cast<double>(m - 1);
    const std::size_t last = n - 1;
    for (std::size_t i = 0; i + 1 < m; ++i) {
        const double p = static_cast<double>(i) * step;
        const auto f = static_cast<std::size_t>(p); // p >= 0, so truncation is floor
        const std::size_t c = std::min(f + 1, last);
        const double t = p - static_cast<double>(f);
        float a = 0.0F;
        float b = 0.0F;
        frames.pair(f, c, a, b);
        y[i] = static_cast<double>(a) * (1.0 - t) + static_cast<double>(b) * t;
    }
    // The last position is exactly the last input sample.
    float a = 0.0F;
    float b = 0.0F;
    frames.pair(last, last, a, b);
    y[m - 1] = a;
}

// High-pass in place; returns the largest magnitude of the result. Prefix sums are kept in a small
// ring, accumulated in the same order as a full prefix-sum array would be.
double highPassInPlace(std::vector<double>& x, int cutoff, int sampleRate) {
    const std::size_t n = x.size();
    const auto w = static_cast<std::size_t>(highPassWindow(cutoff, sampleRate));
    double peak = 0.0;
    if (n < w) {
        for (double v : x)
            peak = std::max(peak, std::abs(v));
        return peak;
    }
    std::size_t ringSize = 1;
    while (ringSize < w + 1)
        ringSize *= 2;
    const std::size_t mask = ringSize - 1;
    std::vector<double> ring(ringSize, 0.0); // ring[k & mask] = S(k)
    const double window = static_cast<double>(w);

    double sum = 0.0;
    for (std::size_t k = 0; k < w; ++k) {
        sum += x[k];
        ring[(k + 1) & mask] = sum;
    }
    const double first = sum / window; // a(w - 1) = (S(w) - S(0)) / w, also used for every earlier position
    for (std::size_t j = 0; j < w; ++j) {
        x[j] -= first;
        peak = std::max(peak, std::abs(x[j]));
    }
    for (std::size_t j = w; j < n; ++j) {
        const double v = x[j];
        sum += v;
        ring[(j + 1) & mask] = sum;
        const double average = (sum - ring[(j + 1 - w) & mask]) / window;
        x[j] = v - average;
        peak = std::max(peak, std::abs(x[j]));
    }
    return peak;
}

inline int16_t toPcm(double v) {
    v = std::clamp(v, -32768.0, 32767.0);
    return static_cast<int16_t>(v); // truncation toward zero
}

// Normalises to the peak and writes 16-bit samples through `put(index, sample)`.
template <typename Put> void normaliseInto(const std::vector<double>& y, double peak, Put&& put) {
    if (peak > 0.0) {
        const double factor = NORMALISED_PEAK / peak;
        for (std::size_t i = 0; i < y.size(); ++i)
            put(i, toPcm(y[i] * factor));
    } else {
        for (std::size_t i = 0; i < y.size(); ++i)
            put(i, toPcm(y[i]));
    }
}

template <typename Frames> QByteArray conditionToWav(Frames& frames, std::size_t n, int rate) {
    std::vector<double> y;
    resampleInto(frames, n, rate, y);
    const double peak = highPassInPlace(y, HIGH_PASS_CUTOFF, config::TARGET_SAMPLE_RATE);
    QByteArray wav(WAV_HEADER_SIZE + static_cast<qsizetype>(y.size() * 2), Qt::Uninitialized);
    writeWavHeader(wav.data(), y.size(), config::TARGET_SAMPLE_RATE);
    char* out = wav.data() + WAV_HEADER_SIZE;
    normaliseInto(y, peak, [out](std::size_t i, int16_t v) { qToLittleEndian<qint16>(v, out + 2 * i); });
    return wav;
}

} // namespace

std::vector<double> mixDown(const int16_t* interleaved, std::size_t frames, int channels) {
    std::vector<double> mono(frames);
    for (std::size_t f = 0; f < frames; ++f)
        mono[f] = frameMean<0>(interleaved + f * static_cast<std::size_t>(channels), channels);
    return mono;
}

std::size_t conditionedLength(std::size_t frames, int rate) {
    if (rate <= 0)
        return 0;
    if (rate == config::TARGET_SAMPLE_RATE)
        return frames;
    const double ratio = static_cast<double>(config::TARGET_SAMPLE_RATE) / static_cast<double>(rate);
    return static_cast<std::size_t>(static_cast<double>(frames) * ratio);
}

std::vector<double> resampleLinear(const std::vector<double>& x, int sourceRate, int targetRate) {
    if (sourceRate == targetRate)
        return x;
    if (sourceRate <= 0 || targetRate <= 0)
        return {};
    const std::size_t n = x.size();
    const double ratio = static_cast<double>(targetRate) / static_cast<double>(sourceRate);
    const auto m = static_cast<std::size_t>(static_cast<double>(n) * ratio);
    std::vector<double> y(m);
    if (m == 0)
        return y;
    if (m == 1) {
        y[0] = x[0];
        return y;
    }
    const double step = static_cast<double>(n - 1) / static_cast<double>(m - 1);
    for (std::size_t i = 0; i < m; ++i) {
        const double p = i + 1 == m ? static_cast<double>(n - 1) : static_cast<double>(i) * step;
        const auto f = static_cast<std::size_t>(std::floor(p));
        const std::size_t c = std::min(f + 1, n - 1);
        const double t = p - static_cast<double>(f);
        y[i] = x[f] * (1.0 - t) + x[c] * t;
    }
    return y;
}

std::vector<double> highPass(std::vector<double> x, int cutoff, int sampleRate) {
    highPassInPlace(x, cutoff, sampleRate);
    return x;
}

std::vector<int16_t> normaliseToPcm(const std::vector<double>& y) {
    double peak = 0.0;
    for (double v : y)
        peak = std::max(peak, std::abs(v));
    std::vector<int16_t> out(y.size());
    normaliseInto(y, peak, [&out](std::size_t i, int16_t v) { out[i] = v; });
    return out;
}

std::vector<int16_t> conditionSamples(const int16_t* interleaved, std::size_t frames, int channels, int rate) {
    if (channels <= 0 || rate <= 0)
        return {};
    std::vector<double> y;
    withFrames<ContiguousFrames>(interleaved, channels, [&](auto& source) { resampleInto(source, frames, rate, y); });
    const double peak = highPassInPlace(y, HIGH_PASS_CUTOFF, config::TARGET_SAMPLE_RATE);
    std::vector<int16_t> out(y.size());
    normaliseInto(y, peak, [&out](std::size_t i, int16_t v) { out[i] = v; });
    return out;
}

QByteArray conditionChunk(const int16_t* interleaved, std::size_t frames, int channels, int rate) {
    if (channels <= 0 || rate <= 0)
        return encodeWav(nullptr, 0, config::TARGET_SAMPLE_RATE);
    return withFrames<ContiguousFrames>(interleaved, channels,
                                        [&](auto& source) { return conditionToWav(source, frames, rate); });
}

QByteArray conditionChunk(const std::vector<QByteArray>& blocks, int channels, int rate) {
    if (channels <= 0 || rate <= 0)
        return encodeWav(nullptr, 0, config::TARGET_SAMPLE_RATE);
    std::size_t frames = 0;
    for (const QByteArray& block : blocks)
        frames += static_cast<std::size_t>(block.size()) / (2 * static_cast<std::size_t>(channels));
    return withFrames<BlockFrames>(blocks, channels,
                                   [&](auto& source) { return conditionToWav(source, frames, rate); });
}

AudioChunk conditionedChunk(const std::vector<QByteArray>& blocks, int channels, int rate, bool submit,
                            const QDateTime& lastBlockArrival) {
    return AudioChunk{conditionChunk(blocks, channels, rate), submit,
                      timeChunk(blocks, channels, rate, lastBlockArrival)};
}

} // namespace lectaro::audio
