/*
 * Turns the bytes of a WAV file with a fixed 44-byte header into plain fields and samples that
 * tests can compare. Parsing copies the header values as they stand, without judging them, and the
 * level and duration helpers then work on the decoded samples.
 */
#pragma once

#include <QByteArray>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

// Reads back the mono 16-bit WAV files the conditioning writes: the header fields and the samples.
struct WavContents {
    // Set once the input holds a full 44-byte header; the tags and sizes are left for the caller
    // to compare.
    bool valid = false;
    QByteArray riff, wave, fmt, data;
    quint32 riffSize = 0, fmtSize = 0, sampleRate = 0, byteRate = 0, dataSize = 0;
    quint16 format = 0, channels = 0, blockAlign = 0, bitsPerSample = 0;
    std::vector<int16_t> samples;

    static WavContents parse(const QByteArray& wav) {
        WavContents w;
        if (wav.size() < 44)
            return w;
        const char* p = wav.constData();
        w.riff = wav.mid(0, 4);
        w.riffSize = qFromLittleEndian<quint32>(p + 4);
        w.wave = wav.mid(8, 4);
        w.fmt = wav.mid(12, 4);
        w.fmtSize = qFromLittleEndian<quint32>(p + 16);
        w.format = qFromLittleEndian<quint16>(p + 20);
        w.channels = qFromLittleEndian<quint16>(p + 22);
        w.sampleRate = qFromLittleEndian<quint32>(p + 24);
        w.byteRate = qFromLittleEndian<quint32>(p + 28);
        w.blockAlign = qFromLittleEndian<quint16>(p + 32);
        w.bitsPerSample = qFromLittleEndian<quint16>(p + 34);
        w.data = wav.mid(36, 4);
        w.dataSize = qFromLittleEndian<quint32>(p + 40);
        // Counted from the bytes present, not from dataSize, so a test can check one against the
        // other. An odd last byte is dropped: 47 bytes give one sample.
        const qsizetype count = (wav.size() - 44) / 2;
        w.samples.resize(static_cast<std::size_t>(count));
        for (qsizetype i = 0; i < count; ++i)
            w.samples[static_cast<std::size_t>(i)] = qFromLittleEndian<qint16>(p + 44 + 2 * i);
        w.valid = true;
        return w;
    }

    double seconds() const { return sampleRate ? static_cast<double>(samples.size()) / sampleRate : 0.0; }

    // Covers from up to but excluding to, which is clamped to the sample count; an empty range
    // gives 0.
    double rms(std::size_t from = 0, std::size_t to = SIZE_MAX) const {
        to = std::min(to, samples.size());
        if (from >= to)
            return 0.0;
        double sum = 0;
        for (std::size_t i = from; i < to; ++i)
            sum += static_cast<double>(samples[i]) * samples[i];
        return std::sqrt(sum / static_cast<double>(to - from));
    }

    // Returns int because -32768 has magnitude 32768, which int16_t cannot hold.
    int peak() const {
        int peak = 0;
        for (int16_t s : samples)
            peak = std::max(peak, std::abs(static_cast<int>(s)));
        return peak;
    }
};
