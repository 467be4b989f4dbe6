#include "core/audio/WavWriter.h"

#include <QtEndian>

#include <cstring>

namespace lectaro::audio {

void writeWavHeader(char* out, std::size_t count, int sampleRate) {
    constexpr quint16 channels = 1;
    constexpr quint16 bitsPerSample = 16;
    constexpr quint16 blockAlign = channels * bitsPerSample / 8;
    const auto dataBytes = static_cast<quint32>(count * blockAlign);
    const auto byteRate = static_cast<quint32>(sampleRate) * blockAlign;

    std::memcpy(out, "RIFF", 4);
    qToLittleEndian<quint32>(36 + dataBytes, out + 4);
    std::memcpy(out + 8, "WAVE", 4);
    std::memcpy(out + 12, "fmt ", 4);
    qToLittleEndian<quint32>(16, out + 16); // size of the fmt chunk
    qToLittleEndian<quint16>(1, out + 20);  // PCM
    qToLittleEndian<quint16>(channels, out + 22);
    qToLittleEndian<quint32>(static_cast<quint32>(sampleRate), out + 24);
    qToLittleEndian<quint32>(byteRate, out + 28);
    qToLittleEndian<quint16>(blockAlign, out + 32);
    qToLittleEndian<quint16>(bitsPerSample, out + 34);
    std::memcpy(out + 36, "data", 4);
    qToLittleEndian<quint32>(dataBytes, out + 40);
}

QByteArray encodeWav(const int16_t* samples, std::size_t count, int sampleRate) {
    QByteArray wav(WAV_HEADER_SIZE + static_cast<qsizetype>(count * 2), Qt::Uninitialized);
    writeWavHeader(wav.data(), count, sampleRate);
    qToLittleEndian<qint16>(samples, static_cast<qsizetype>(count), wav.data() + WAV_HEADER_SIZE);
    return wav;
}

} // namespace lectaro::audio
