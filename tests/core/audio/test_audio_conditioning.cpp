#include "WavReader.h"

#include "core/audio/AudioConstants.h"
#include "core/audio/Conditioning.h"
#include "core/audio/StreamConditioner.h"

#include <QtTest>

#include <random>

using namespace lectaro::audio;

namespace {

std::vector<int16_t> randomSamples(std::size_t count, unsigned seed, int amplitude = 12000) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(-amplitude, amplitude);
    std::vector<int16_t> samples(count);
    for (int16_t& s : samples)
        s = static_cast<int16_t>(value(random));
    return samples;
}

// The steps one after another, as the conditioning defines them.
std::vector<int16_t> stepByStep(const std::vector<int16_t>& interleaved, int channels, int rate) {
    const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
    std::vector<double> y = resampleLinear(mixDown(interleaved.data(), frames, channels), rate, 16000);
    y = highPass(std::move(y), 80, 16000);
    return normaliseToPcm(y);
}

// Splits interleaved samples into stream blocks of `framesPerBlock` frames (the last may be shorter).
std::vector<QByteArray> toBlocks(const std::vector<int16_t>& interleaved, int channels, std::size_t framesPerBlock) {
    std::vector<QByteArray> blocks;
    const std::size_t step = framesPerBlock * static_cast<std::size_t>(channels);
    for (std::size_t at = 0; at < interleaved.size(); at += step) {
        const std::size_t count = std::min(step, interleaved.size() - at);
        QByteArray block(static_cast<qsizetype>(count * 2), Qt::Uninitialized);
        qToLittleEndian<qint16>(interleaved.data() + at, static_cast<qsizetype>(count), block.data());
        blocks.push_back(block);
    }
    return blocks;
}

// Two low tones with a louder burst at the start, as interleaved samples (every channel alike).
std::vector<int16_t> speechLike(std::size_t frames, int channels, int rate) {
    std::vector<int16_t> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / rate;
        const double amplitude = f < static_cast<std::size_t>(rate) / 100 ? 20000 : 7000; // the first 10 ms
        const double v = amplitude * (0.6 * std::sin(2 * M_PI * 150 * t) + 0.4 * std::sin(2 * M_PI * 410 * t));
        for (int c = 0; c < channels; ++c)
            out[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = static_cast<int16_t>(v);
    }
    return out;
}

std::vector<int16_t> streamed(const std::vector<QByteArray>& blocks, int channels, int rate) {
    StreamConditioner conditioner(channels, rate);
    std::vector<int16_t> out;
    for (const QByteArray& block : blocks) {
        const std::vector<int16_t> piece = conditioner.feed(block);
        out.insert(out.end(), piece.begin(), piece.end());
    }
    const std::vector<int16_t> rest = conditioner.finish();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

} // namespace

class TestAudioConditioning : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Sent while spoken, an utterance is conditioned like the whole chunk: the same samples at the
    // target rate. At other rates the whole chunk's positions are stretched to end exactly on its
    // last input sample, which the stream cannot know: the two drift apart by at most a couple of
    // input samples over the chunk (tens of microseconds), compared here over its first second.
    void streamedLikeWhole_data() {
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("rate");
        QTest::addColumn<double>("tolerance"); // RMS difference over RMS level
        QTest::newRow("16 kHz mono") << 1 << 16000 << 0.0;
        QTest::newRow("48 kHz stereo") << 2 << 48000 << 0.025;
        QTest::newRow("44.1 kHz stereo") << 2 << 44100 << 0.025;
        QTest::newRow("8 kHz mono") << 1 << 8000 << 0.025;
    }
    void streamedLikeWhole() {
        QFETCH(int, channels);
        QFETCH(int, rate);
        QFETCH(double, tolerance);
        const std::size_t frames = static_cast<std::size_t>(rate) * 3; // 3 s
        const std::vector<int16_t> input = speechLike(frames, channels, rate);
        const std::vector<int16_t> whole = conditionSamples(input.data(), frames, channels, rate);
        const std::vector<int16_t> pieces = streamed(toBlocks(input, channels, 1024), channels, rate);
        QVERIFY2(pieces.size() + 1 >= whole.size() && pieces.size() <= whole.size() + 1,
                 qPrintable(QString("%1 vs %2").arg(pieces.size()).arg(whole.size())));
        double difference = 0;
        double level = 0;
        const std::size_t n = 16000;
        for (std::size_t i = 0; i < n; ++i) {
            difference += std::pow(double(pieces[i]) - double(whole[i]), 2);
            level += std::pow(double(whole[i]), 2);
        }
        QVERIFY2(std::sqrt(difference / level) <= tolerance,
                 qPrintable(QString::number(std::sqrt(difference / level))));
    }

    // The filter and the resampler carry on across pieces: how the blocks are cut changes nothing.
    void piecesOfAnySize() {
        const std::vector<int16_t> input = speechLike(48000, 2, 48000);
        const std::vector<int16_t> large = streamed(toBlocks(input, 2, 1024), 2, 48000);
        QCOMPARE(streamed(toBlocks(input, 2, 333), 2, 48000), large);
        QCOMPARE(streamed(toBlocks(input, 2, 48000), 2, 48000), large);
    }

    // The gain cannot see louder speech coming: it falls as it comes, and nothing ever clips.
    void gainOnlyFallsAndNeverClips() {
        std::vector<int16_t> input = randomSamples(16000 * 2, 7, 2000);
        const std::vector<int16_t> loud = randomSamples(16000, 8, 16000);
        input.insert(input.end(), loud.begin(), loud.end());
        const std::vector<int16_t> out = streamed(toBlocks(input, 1, 1024), 1, 16000);
        QCOMPARE(out.size(), input.size());
        int peak = 0;
        for (int16_t v : out)
            peak = std::max(peak, std::abs(int(v)));
        QVERIFY(peak <= 32000 && peak >= 31999);
        // The quiet start left at full scale, the loud part too: each piece at the peak heard so far.
        int quietPeak = 0;
        for (std::size_t i = 0; i < 16000; ++i)
            quietPeak = std::max(quietPeak, std::abs(int(out[i])));
        QVERIFY(quietPeak >= 31999);
    }

    // Shorter than the filter's window: the samples pass unfiltered, at full scale.
    void shortUtteranceUnfiltered() {
        const std::vector<int16_t> input = randomSamples(150, 3);
        const std::vector<int16_t> out = streamed(toBlocks(input, 1, 64), 1, 16000);
        QCOMPARE(out, normaliseToPcm(std::vector<double>(input.begin(), input.end())));
    }

    void resampleLinear_data() {
        QTest::addColumn<std::vector<double>>("input");
        QTest::addColumn<int>("source");
        QTest::addColumn<int>("target");
        QTest::addColumn<std::vector<double>>("expected");

        // 10 samples at 48 kHz give 3 at positions 0, 4.5 and 9.
        QTest::newRow("48k to 16k, positions 0 4.5 9") << std::vector<double>{0, 1, 4, 9, 16, 25, 36, 49, 64, 81}
                                                       << 48000 << 16000 << std::vector<double>{0, 20.5, 81};
        QTest::newRow("same rate is unchanged")
            << std::vector<double>{3, -7.25, 1e4, 0.5} << 16000 << 16000 << std::vector<double>{3, -7.25, 1e4, 0.5};
        // 3 samples at 8 kHz give 6, spaced 0.4 apart, the last on the last input sample.
        QTest::newRow("upsampling") << std::vector<double>{0, 10, 20} << 8000 << 16000
                                    << std::vector<double>{0, 4, 8, 12, 16, 20};
        QTest::newRow("one output sits on the first input")
            << std::vector<double>{5, 6, 7} << 48000 << 16000 << std::vector<double>{5};
        QTest::newRow("too short for one output")
            << std::vector<double>{5, 6} << 48000 << 16000 << std::vector<double>{};
        QTest::newRow("empty") << std::vector<double>{} << 44100 << 16000 << std::vector<double>{};
    }
    void resampleLinear() {
        QFETCH(std::vector<double>, input);
        QFETCH(int, source);
        QFETCH(int, target);
        QFETCH(std::vector<double>, expected);
        const std::vector<double> output = lectaro::audio::resampleLinear(input, source, target);
        QCOMPARE(output.size(), expected.size());
        for (std::size_t i = 0; i < output.size(); ++i)
            QVERIFY2(std::abs(output[i] - expected[i]) < 1e-9, qPrintable(QString::number(i)));
    }

    void conditionedLength_data() {
        QTest::addColumn<int>("blocks");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("expected");
        QTest::newRow("468 blocks at 48 kHz") << 468 << 48000 << 159744;
        QTest::newRow("430 blocks at 44.1 kHz") << 430 << 44100 << 159753;
        QTest::newRow("156 blocks at 16 kHz") << 156 << 16000 << 159744;
        QTest::newRow("937 blocks at 96 kHz") << 937 << 96000 << 159914;
    }
    void conditionedLength() {
        QFETCH(int, blocks);
        QFETCH(int, rate);
        QFETCH(int, expected);
        QCOMPARE(blocksPerSegment(rate), blocks);
        const std::size_t frames = static_cast<std::size_t>(blocks) * BLOCK_SIZE;
        QCOMPARE(lectaro::audio::conditionedLength(frames, rate), static_cast<std::size_t>(expected));
        // The whole path on a real-sized chunk, as stereo blocks from the stream.
        const std::vector<int16_t> samples = randomSamples(frames * 2, 7);
        const WavContents wav = WavContents::parse(conditionChunk(toBlocks(samples, 2, BLOCK_SIZE), 2, rate));
        QCOMPARE(wav.samples.size(), static_cast<std::size_t>(expected));
    }

    // For the first 199 samples the value subtracted is the mean of the first 200; after that, the
    // mean of the 200 samples ending at the sample.
    void highPassWindow() {
        std::vector<double> x(1000);
        std::mt19937 random(3);
        std::uniform_int_distribution<int> value(-20000, 20000);
        for (double& v : x)
            v = value(random);
        const std::vector<double> y = highPass(x);
        QCOMPARE(y.size(), x.size());
        double firstMean = 0;
        for (int k = 0; k < 200; ++k)
            firstMean += x[k];
        firstMean /= 200;
        for (int j = 0; j < 200; ++j)
            QVERIFY2(std::abs(y[j] - (x[j] - firstMean)) < 1e-7, qPrintable(QString::number(j)));
        for (int j = 200; j < 1000; ++j) {
            double mean = 0;
            for (int k = j - 199; k <= j; ++k)
                mean += x[k];
            mean /= 200;
            QVERIFY2(std::abs(y[j] - (x[j] - mean)) < 1e-7, qPrintable(QString::number(j)));
        }
    }

    void highPassEdges() {
        // A constant gives exact zeros.
        for (double v : highPass(std::vector<double>(500, 1234.0)))
            QCOMPARE(v, 0.0);
        // The window is never narrower than 3 samples: 16000 / 8000 = 2 becomes 3.
        const std::vector<double> narrow = highPass({3, 6, 9, 30}, 8000, 16000);
        QCOMPARE(narrow, (std::vector<double>{-3, 0, 3, 15}));
        // Shorter than the window: nothing to average over, returned as it came.
        const std::vector<double> shortInput{1, -2, 3};
        QCOMPARE(highPass(shortInput), shortInput);
    }

    void normalisation_data() {
        QTest::addColumn<std::vector<double>>("input");
        QTest::addColumn<std::vector<int16_t>>("expected");
        QTest::newRow("peak becomes 32000")
            << std::vector<double>{1.0, -2.0, 0.5} << std::vector<int16_t>{16000, -32000, 8000};
        // 32000 / 3 = 10666.67: truncation toward zero on both signs.
        QTest::newRow("truncation") << std::vector<double>{-3, 1, 2, -1}
                                    << std::vector<int16_t>{-32000, 10666, 21333, -10666};
        QTest::newRow("loud chunk is attenuated")
            << std::vector<double>{64000, -16000} << std::vector<int16_t>{32000, -8000};
        QTest::newRow("silence stays silent") << std::vector<double>{0, 0, 0} << std::vector<int16_t>{0, 0, 0};
    }
    void normalisation() {
        QFETCH(std::vector<double>, input);
        QFETCH(std::vector<int16_t>, expected);
        QCOMPARE(normaliseToPcm(input), expected);
    }

    void wavHeader() {
        const std::vector<int16_t> samples = randomSamples(48000, 11);
        const QByteArray bytes = conditionChunk(samples.data(), samples.size(), 1, 48000);
        const WavContents wav = WavContents::parse(bytes);
        QVERIFY(wav.valid);
        QCOMPARE(wav.riff, QByteArray("RIFF"));
        QCOMPARE(wav.wave, QByteArray("WAVE"));
        QCOMPARE(wav.fmt, QByteArray("fmt "));
        QCOMPARE(wav.data, QByteArray("data"));
        QCOMPARE(wav.fmtSize, 16u);
        QCOMPARE(wav.format, quint16(1));
        QCOMPARE(wav.channels, quint16(1));
        QCOMPARE(wav.sampleRate, 16000u);
        QCOMPARE(wav.byteRate, 32000u);
        QCOMPARE(wav.blockAlign, quint16(2));
        QCOMPARE(wav.bitsPerSample, quint16(16));
        QCOMPARE(wav.samples.size(), std::size_t(16000));
        QCOMPARE(wav.dataSize, quint32(2 * wav.samples.size()));
        QCOMPARE(wav.riffSize, quint32(36 + wav.dataSize));
        QCOMPARE(bytes.size(), 44 + 2 * 16000);
    }

    // Opposite channels cancel: the filter sees zeros, the peak is 0, nothing is scaled.
    void mixDownToSilence() {
        std::vector<int16_t> samples;
        for (int f = 0; f < 4800; ++f) {
            samples.push_back(1000);
            samples.push_back(-1000);
        }
        const WavContents wav = WavContents::parse(conditionChunk(toBlocks(samples, 2, BLOCK_SIZE), 2, 48000));
        QCOMPARE(wav.samples.size(), std::size_t(1600));
        QCOMPARE(wav.peak(), 0);
    }

    // A 16 kHz mono device skips the resampler: only the filter and the normalisation apply.
    void sixteenKilohertzMono() {
        const std::vector<int16_t> samples = randomSamples(5000, 5);
        std::vector<double> x(samples.begin(), samples.end());
        QCOMPARE(lectaro::audio::resampleLinear(x, 16000, 16000), x);
        QCOMPARE(conditionSamples(samples.data(), samples.size(), 1, 16000), normaliseToPcm(highPass(x)));
    }

    // The fused conditioning gives exactly the samples of the steps run one by one, from contiguous
    // samples and from stream blocks alike.
    void fusedMatchesSteps_data() {
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("frames");
        QTest::newRow("mono 16k") << 1 << 16000 << 20000;
        QTest::newRow("stereo 48k") << 2 << 48000 << 48000;
        QTest::newRow("stereo 44.1k") << 2 << 44100 << 44100 + 77;
        QTest::newRow("5.1 48k") << 6 << 48000 << 30000;
        QTest::newRow("mono 8k upsampled") << 1 << 8000 << 9000;
        QTest::newRow("32 channels 44.1k") << 32 << 44100 << 10000;
        QTest::newRow("stereo 96k") << 2 << 96000 << 96000;
    }
    void fusedMatchesSteps() {
        QFETCH(int, channels);
        QFETCH(int, rate);
        QFETCH(int, frames);
        const std::vector<int16_t> samples = randomSamples(static_cast<std::size_t>(frames) * channels, 17);
        const std::vector<int16_t> expected = stepByStep(samples, channels, rate);
        QCOMPARE(conditionSamples(samples.data(), static_cast<std::size_t>(frames), channels, rate), expected);
        for (std::size_t framesPerBlock : {std::size_t(BLOCK_SIZE), std::size_t(1), std::size_t(333)}) {
            const WavContents wav =
                WavContents::parse(conditionChunk(toBlocks(samples, channels, framesPerBlock), channels, rate));
            QCOMPARE(wav.samples, expected);
        }
    }

    void peakOfEveryChunk_data() {
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<int>("amplitude");
        QTest::newRow("quiet chunk is amplified") << 1u << 40;
        QTest::newRow("loud chunk is attenuated") << 2u << 32767;
        QTest::newRow("ordinary") << 3u << 9000;
    }
    void peakOfEveryChunk() {
        QFETCH(unsigned, seed);
        QFETCH(int, amplitude);
        const std::vector<int16_t> samples = randomSamples(2 * 20000, seed, amplitude);
        const WavContents wav = WavContents::parse(conditionChunk(samples.data(), 20000, 2, 44100));
        QVERIFY2(wav.peak() == 32000 || wav.peak() == 31999, qPrintable(QString::number(wav.peak())));
    }

    // Fewer than 200 samples after resampling (a forced cut in the first block at 96 kHz): passed
    // through unfiltered, still normalised, and nothing fails.
    void shortChunkPassesUnfiltered() {
        const std::vector<int16_t> samples = randomSamples(BLOCK_SIZE * 2, 23);
        const std::vector<int16_t> output = conditionSamples(samples.data(), BLOCK_SIZE, 2, 96000);
        QCOMPARE(output.size(), std::size_t(170));
        const std::size_t frames = BLOCK_SIZE;
        QCOMPARE(output,
                 normaliseToPcm(lectaro::audio::resampleLinear(mixDown(samples.data(), frames, 2), 96000, 16000)));

        const WavContents empty = WavContents::parse(conditionChunk(std::vector<QByteArray>{}, 2, 48000));
        QVERIFY(empty.valid);
        QCOMPARE(empty.dataSize, 0u);
        const WavContents single = WavContents::parse(conditionChunk(samples.data(), 3, 2, 48000));
        QCOMPARE(single.samples.size(), std::size_t(1));
    }
};

QTEST_APPLESS_MAIN(TestAudioConditioning)
#include "test_audio_conditioning.moc"
