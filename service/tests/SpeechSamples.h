#pragma once

// 16 kHz mono 16-bit audio for the speech tests and benchmarks: WAV around raw samples and back,
// quiet noise that is the same every time, the questions streamed, and the words shown.

#include <QByteArray>
#include <QStringList>
#include <QtGlobal>

namespace lectaro::svctest {

// 16 kHz mono 16-bit WAV around the samples.
inline QByteArray wavOf(const QByteArray& pcm) {
    auto le = [](quint32 v, int bytes) {
        QByteArray out;
        for (int i = 0; i < bytes; ++i)
            out += char((v >> (8 * i)) & 0xff);
        return out;
    };
    return "RIFF" + le(36 + pcm.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) +
           le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(pcm.size(), 4) + pcm;
}

// The samples of such a WAV (everything after its data chunk's header).
inline QByteArray pcmOf(const QByteArray& wav) {
    const qsizetype data = wav.indexOf("data", 12);
    return data < 0 ? QByteArray() : wav.mid(data + 8);
}

// `seconds` of quiet white noise (about -50 dBFS), the same every time.
inline QByteArray quietNoise(double seconds) {
    QByteArray pcm(static_cast<qsizetype>(seconds * 16000) * 2, Qt::Uninitialized);
    quint32 state = 12345;
    for (qsizetype i = 0; i < pcm.size(); i += 2) {
        state = state * 1664525u + 1013904223u;
        const qint16 sample = static_cast<qint16>(static_cast<int>(state >> 16) % 201 - 100);
        pcm[i] = char(sample & 0xff);
        pcm[i + 1] = char((sample >> 8) & 0xff);
    }
    return pcm;
}

// Questions as a lecture's listeners ask them (spoken by flite's slt and rms voices).
inline QStringList listenerQuestions() {
    return {
        QStringLiteral("What is the difference between mitosis and meiosis?"),
        QStringLiteral("Could you explain again why the derivative of the exponential function is itself?"),
        QStringLiteral("How does the central bank change interest rates when inflation rises?"),
        QStringLiteral("Today we will talk about the history of science in the seventeenth century."),
        QStringLiteral("Why does the second law of thermodynamics forbid a perpetual motion machine?"),
        QStringLiteral("Which proteins carry oxygen in the blood and how do they release it in the muscles?"),
    };
}

// Letters and digits of each word shown, lower case.
inline QStringList plainWords(const QString& text) {
    QStringList words;
    for (const QString& word : text.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        QString plain;
        for (const QChar c : word)
            if (c.isLetterOrNumber())
                plain += c;
        if (!plain.isEmpty())
            words << plain;
    }
    return words;
}

} // namespace lectaro::svctest
