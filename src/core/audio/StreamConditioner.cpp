#include "core/audio/StreamConditioner.h"

#include "core/audio/AudioConstants.h"
#include "core/config/Constants.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace lectaro::audio {

namespace {

int window() {
    return std::max(3, config::TARGET_SAMPLE_RATE / HIGH_PASS_CUTOFF);
}

} // namespace

StreamConditioner::StreamConditioner(int channels, int rate)
    : m_channels(std::max(1, channels)), m_rate(std::max(1, rate)),
      m_step(static_cast<double>(m_rate) / static_cast<double>(config::TARGET_SAMPLE_RATE)) {}

std::vector<int16_t> StreamConditioner::feed(const std::vector<QByteArray>& blocks) {
    std::vector<int16_t> out;
    for (const QByteArray& block : blocks) {
        std::vector<int16_t> piece = feed(block);
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

std::vector<int16_t> StreamConditioner::feed(const QByteArray& block) {
    const std::size_t frames = static_cast<std::size_t>(block.size()) / (2 * static_cast<std::size_t>(m_channels));
    std::vector<double> mono(frames);
    const auto* samples = reinterpret_cast<const uchar*>(block.constData());
    for (std::size_t f = 0; f < frames; ++f) {
        int32_t sum = 0;
        for (int c = 0; c < m_channels; ++c)
            sum += qFromLittleEndian<qint16>(samples + 2 * (f * static_cast<std::size_t>(m_channels) + c));
        mono[f] = static_cast<double>(static_cast<float>(sum) / static_cast<float>(m_channels)); // a 32-bit mean
    }
    std::vector<double> resampled;
    resampleInto(mono, resampled);
    std::vector<double> filtered;
    filterInto(resampled, filtered);
    return scale(filtered);
}

void StreamConditioner::resampleInto(const std::vector<double>& mono, std::vector<double>& out) {
    if (m_rate == config::TARGET_SAMPLE_RATE) {
        out = mono;
        m_inputs += mono.size();
        return;
    }
    const std::size_t first = m_inputs; // index of mono[0] in the whole input
    m_inputs += mono.size();
    // Input sample k of the whole utterance: the previous piece's last one, or this piece's.
    auto at = [&](std::size_t k) { return k < first ? m_last : mono[k - first]; };
    for (;;) {
        const double p = static_cast<double>(m_outputs) * m_step;
        const auto f = static_cast<std::size_t>(p);
        const double t = p - static_cast<double>(f);
        if (f >= m_inputs || (t > 0.0 && f + 1 >= m_inputs))
            break; // the next input sample is needed and has not arrived yet
        const double a = at(f);
        const double b = t == 0.0 ? a : at(f + 1);
        out.push_back(a * (1.0 - t) + b * t);
        ++m_outputs;
    }
    if (!mono.empty()) {
        m_last = mono.back();
        m_haveLast = true;
    }
}

void StreamConditioner::filterInto(const std::vector<double>& in, std::vector<double>& out) {
    const auto w = static_cast<std::size_t>(window());
    for (double v : in) {
        m_window.push_back(v);
        m_sum += v;
        if (m_window.size() > w) {
            m_sum -= m_window.front();
            m_window.pop_front();
        }
        if (!m_primed) {
            m_held.push_back(v);
            if (m_held.size() < w)
                continue;
            // The first full window: its mean stands for every earlier position too.
            const double average = m_sum / static_cast<double>(w);
            for (double held : m_held)
                out.push_back(held - average);
            m_held.clear();
            m_primed = true;
            continue;
        }
        out.push_back(v - m_sum / static_cast<double>(w));
    }
}

std::vector<int16_t> StreamConditioner::scale(const std::vector<double>& y) {
    for (double v : y)
        m_peak = std::max(m_peak, std::abs(v));
    const double factor = m_peak > 0.0 ? NORMALISED_PEAK / m_peak : 1.0;
    std::vector<int16_t> out(y.size());
    for (std::size_t i = 0; i < y.size(); ++i)
        out[i] = static_cast<int16_t>(std::clamp(y[i] * factor, -32768.0, 32767.0)); // truncation toward zero
    m_produced += out.size();
    return out;
}

std::vector<int16_t> StreamConditioner::finish() {
    std::vector<double> tail;
    // A rate change whose last positions need the sample after the end use the last one itself.
    if (m_rate != config::TARGET_SAMPLE_RATE && m_haveLast) {
        const auto total = static_cast<std::size_t>(static_cast<double>(m_inputs) / m_step);
        while (m_outputs < total) {
            tail.push_back(m_last);
            ++m_outputs;
        }
    }
    std::vector<double> filtered;
    filterInto(tail, filtered);
    // Too short for one window: these samples pass unfiltered, as a whole short chunk would.
    filtered.insert(filtered.end(), m_held.begin(), m_held.end());
    m_held.clear();
    return scale(filtered);
}

QByteArray pcmBytes(const std::vector<int16_t>& samples) {
    QByteArray bytes(static_cast<qsizetype>(samples.size() * 2), Qt::Uninitialized);
    for (std::size_t i = 0; i < samples.size(); ++i)
        qToLittleEndian<qint16>(samples[i], bytes.data() + 2 * i);
    return bytes;
}

} // namespace lectaro::audio
