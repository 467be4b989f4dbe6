// Times the conditioning of one chunk (mix-down, resampling, high-pass, normalisation, WAV) and the
// capture thread's own work per block (level and segmentation step).
//
//   condition_bench [--input FILE --channels N --rate R] [--out FILE] [--runs K]
//
// FILE holds raw signed 16-bit little-endian interleaved samples. Without --input a synthetic
// 10-second 48 kHz stereo chunk is used.

#include "core/audio/AudioConstants.h"
#include "core/audio/BlockProcessor.h"
#include "core/audio/Conditioning.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

using namespace lectaro;
using Clock = std::chrono::steady_clock;

namespace {

// Obtains one chunk of samples, conditions it repeatedly in two forms, as one contiguous array and
// as a list of stream-sized blocks, then replays those blocks through a BlockProcessor and prints
// the timings. The command line is parsed into one options struct that main reads throughout, and
// the synthetic signal overwrites its channel count and rate. Both conditioning passes go through
// the same timing helper and store into one shared buffer, so the reported sample count and the
// --out file come from the last run over blocks.
struct Options {
    QString input;
    QString out;
    int channels = 2;
    int rate = 48000;
    int runs = 101;
};

// The ++i inside a branch consumes the value, and the loop's own ++i then lands on the next
// option. A known option in last place has no value, so it matches no branch and fails like an
// unknown one.
bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(arg, "--input") == 0 && hasValue)
            options.input = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(arg, "--out") == 0 && hasValue)
            options.out = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(arg, "--channels") == 0 && hasValue)
            options.channels = std::atoi(argv[++i]);
        else if (std::strcmp(arg, "--rate") == 0 && hasValue)
            options.rate = std::atoi(argv[++i]);
        else if (std::strcmp(arg, "--runs") == 0 && hasValue)
            options.runs = std::atoi(argv[++i]);
        else
            return false;
    }
    // atoi gives 0 for text such as "abc", so non-numeric values are refused here too. Later code
    // divides by the rate and by the frame size, and median needs at least one run.
    return options.channels > 0 && options.rate > 0 && options.runs > 0;
}

// Speech-like test signal: a few harmonics with a slow envelope, some noise and a DC offset.
QByteArray synthetic(int seconds, int rate, int channels) {
    // Widened before multiplying; 10 s at 48000 Hz is 480000 frames, or 1920000 bytes in stereo.
    const auto frames = static_cast<std::size_t>(seconds) * static_cast<std::size_t>(rate);
    QByteArray data(static_cast<qsizetype>(frames * channels * 2), Qt::Uninitialized);
    auto* samples = reinterpret_cast<int16_t*>(data.data());
    // The fixed seed repeats the same sequence in every process, so separate runs time the same
    // samples.
    std::mt19937 random(42);
    std::normal_distribution<double> noise(0.0, 300.0);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / rate;
        // Swings between 0 and 1, 1.7 times a second, so the voice fades out completely and
        // returns.
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 1.7 * t);
        const double voice = 6000 * std::sin(2 * std::numbers::pi * 180 * t) +
                             3000 * std::sin(2 * std::numbers::pi * 360 * t) +
                             1500 * std::sin(2 * std::numbers::pi * 1250 * t);
        for (int c = 0; c < channels; ++c) {
            // The offset, the noise and the 30 Hz term stay outside the envelope and remain when
            // the voice is at zero. Each channel draws its own noise, and channels after the first
            // carry the voice at 0.8, so the channels differ.
            const double v = 400 + envelope * voice * (c == 0 ? 1.0 : 0.8) + noise(random) +
                             40 * std::sin(2 * std::numbers::pi * 30 * t);
            // Converting a double outside the int16_t range is undefined, and the noise has no
            // fixed bound, hence the clamp.
            samples[f * channels + c] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
        }
    }
    return data;
}

// Takes a copy, so the caller's order survives the sort. The input must not be empty. An even
// count averages the middle two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Calls fn runs + 1 times and returns runs values in milliseconds, in the order measured.
template <typename Fn> std::vector<double> timeRuns(int runs, Fn&& fn) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(runs));
    fn(); // warm-up: first touch of the buffers
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        fn();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: condition_bench [--input FILE --channels N --rate R] [--out FILE] [--runs K]\n");
        return 2;
    }
    QByteArray data;
    if (options.input.isEmpty()) {
        options.channels = 2;
        options.rate = 48000;
        data = synthetic(10, options.rate, options.channels);
    } else {
        QFile file(options.input);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(options.input));
            return 1;
        }
        data = file.readAll();
    }
    const std::size_t frameBytes = 2 * static_cast<std::size_t>(options.channels);
    // Integer division leaves an incomplete last frame out of the count: 10 bytes of stereo make 2
    // frames.
    const std::size_t frames = static_cast<std::size_t>(data.size()) / frameBytes;
    // Points into data's own buffer, so data must stay alive and unmodified while samples is in
    // use.
    const auto* samples = reinterpret_cast<const int16_t*>(data.constData());

    // The same samples as the stream delivers them: blocks of BLOCK_SIZE frames.
    std::vector<QByteArray> blocks;
    const std::size_t blockBytes = audio::BLOCK_SIZE * frameBytes;
    // mid stops at the end of the data, so the last block may be short. With 1024-frame blocks,
    // 480000 frames give 469 blocks, the last holding 768 frames.
    for (std::size_t offset = 0; offset < frames * frameBytes; offset += blockBytes)
        blocks.push_back(data.mid(static_cast<qsizetype>(offset), static_cast<qsizetype>(blockBytes)));

    QByteArray wav;
    const std::vector<double> contiguous =
        timeRuns(options.runs, [&] { wav = audio::conditionChunk(samples, frames, options.channels, options.rate); });
    const std::vector<double> blocked =
        timeRuns(options.runs, [&] { wav = audio::conditionChunk(blocks, options.channels, options.rate); });

    // Per-block capture work: level, level report and segmentation step, with chunks discarded.
    std::atomic<bool> paused{false};
    std::atomic<bool> force{false};
    std::atomic<int> reports{0};
    audio::BlockProcessor processor(
        options.rate, paused, force, [&reports](double, bool) { reports.fetch_add(1, std::memory_order_relaxed); },
        [](std::vector<QByteArray>&&, bool) {});
    std::vector<double> perBlockUs;
    // One processor serves all 20 rounds, so its state carries over from the end of one round to
    // the start of the next. Blocks arrive back to back, not at the stream's pace.
    for (int round = 0; round < 20; ++round) {
        for (const QByteArray& block : blocks) {
            const auto t0 = Clock::now();
            processor.process(block, t0);
            // The clock is read before push_back stores the value, so growth of the vector is not
            // counted.
            perBlockUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }

    const double seconds = static_cast<double>(frames) / options.rate;
    // Subtracting the 44-byte WAV header and dividing by 2 bytes per sample turns the file size
    // into a sample count.
    std::printf("chunk: %zu frames, %d channel(s), %d Hz (%.2f s) -> %zu samples at 16 kHz\n", frames, options.channels,
                options.rate, seconds, static_cast<std::size_t>(wav.size() - 44) / 2);
    std::printf("conditioning, contiguous samples: median %.3f ms, min %.3f ms over %d runs\n", median(contiguous),
                *std::min_element(contiguous.begin(), contiguous.end()), options.runs);
    std::printf("conditioning, %zu stream blocks: median %.3f ms, min %.3f ms over %d runs\n", blocks.size(),
                median(blocked), *std::min_element(blocked.begin(), blocked.end()), options.runs);
    std::vector<double> sorted = perBlockUs;
    std::sort(sorted.begin(), sorted.end());
    // The 99th percentile is taken by index: 9380 sorted values give 9380 * 99 / 100 = 9286. The
    // block's duration, 21.3 ms for 1024 frames at 48000 Hz, is the time available for each step.
    std::printf("capture work per %d-frame block (level + step): median %.2f us, 99th percentile %.2f us over %zu "
                "blocks (a block lasts %.1f ms)\n",
                audio::BLOCK_SIZE, median(perBlockUs), sorted[sorted.size() * 99 / 100], sorted.size(),
                1000.0 * audio::BLOCK_SIZE / options.rate);

    if (!options.out.isEmpty()) {
        QFile out(options.out);
        // A short write counts as a failure as well, since the byte count must equal the whole
        // WAV.
        if (!out.open(QIODevice::WriteOnly) || out.write(wav) != wav.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(options.out));
            return 1;
        }
    }
    return 0;
}
