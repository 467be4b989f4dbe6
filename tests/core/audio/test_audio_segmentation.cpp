#include "core/audio/AudioConstants.h"
#include "core/audio/BlockProcessor.h"
#include "core/audio/Level.h"
#include "core/audio/Segmenter.h"
#include "core/audio/UtteranceFeed.h"

#include <map>

#include <QtTest>

#include <stdexcept>

using namespace lectaro::audio;
using Clock = Segmenter::Clock;
using namespace std::chrono_literals;

namespace {

// A mono block of ±value samples, so its level is exactly |value| (value must not be 0); the signs
// of the first 32 samples carry a serial number that identifies the block in emitted chunks.
QByteArray makeBlock(int value, int serial, int frames = 64) {
    QByteArray block(frames * 2, Qt::Uninitialized);
    auto* samples = reinterpret_cast<int16_t*>(block.data());
    for (int i = 0; i < frames; ++i)
        samples[i] = static_cast<int16_t>(i < 32 && ((serial >> i) & 1) ? -value : value);
    return block;
}

int serialOf(const QByteArray& block) {
    const auto* samples = reinterpret_cast<const int16_t*>(block.constData());
    int serial = 0;
    for (int i = 0; i < 32; ++i)
        if (samples[i] < 0)
            serial |= 1 << i;
    return serial;
}

std::vector<int> serials(const std::vector<QByteArray>& blocks) {
    std::vector<int> out;
    for (const QByteArray& b : blocks)
        out.push_back(serialOf(b));
    return out;
}

std::vector<int> range(int first, int last) {
    std::vector<int> out;
    for (int i = first; i <= last; ++i)
        out.push_back(i);
    return out;
}

// Feeds a segmenter blocks at a fixed interval and records what it emits.
struct Feed {
    explicit Feed(int blocksPerSegment, std::chrono::microseconds interval = 20ms)
        : segmenter(blocksPerSegment), interval(interval) {}

    std::optional<Emission> block(bool loud, bool force = false) {
        const Clock::time_point at = start + interval * next;
        std::optional<Emission> emission = segmenter.step(QByteArray::number(next), loud, at, force);
        ++next;
        if (emission)
            emitted.push_back(*emission);
        return emission;
    }
    void blocks(int count, bool loud) {
        for (int i = 0; i < count; ++i)
            block(loud);
    }
    std::vector<int> emittedSerials(std::size_t which) const {
        std::vector<int> out;
        for (const QByteArray& b : emitted.at(which).blocks)
            out.push_back(b.toInt());
        return out;
    }

    Segmenter segmenter;
    std::chrono::microseconds interval;
    Clock::time_point start{};
    int next = 0;
    std::vector<Emission> emitted;
};

// Records what the capture thread sends of each utterance.
struct RecordingSink : UtteranceSink {
    bool want = true;
    QStringList calls;
    std::map<std::pair<quint64, int>, qsizetype> bytes;
    bool wanted() const override { return want; }
    void open(quint64 u, int s) override { calls << QString("open %1.%2").arg(u).arg(s); }
    void audio(quint64 u, int s, const QByteArray& pcm) override { bytes[{u, s}] += pcm.size(); }
    void close(quint64 u, int s) override { calls << QString("close %1.%2").arg(u).arg(s); }
};

// A block processor at 16 kHz that sends its utterances to a recording sink while they are spoken.
struct FeedingProcessor {
    std::atomic<bool> paused{false};
    std::atomic<bool> force{false};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    UtteranceFeed feed{sink};
    std::vector<Emission> emitted;
    BlockProcessor processor{16000,
                             paused,
                             force,
                             {},
                             [this](Emission&& e) { emitted.push_back(std::move(e)); },
                             BlockProcessor::WithTimes{}};
    Clock::time_point now{};
    int serial = 0;

    FeedingProcessor() {
        feed.setFormat(1, 16000);
        processor.setFeed(&feed);
    }
    // The next `blocks` blocks of 64 ms at `level`.
    void play(int level, int blocks = 1) {
        for (int i = 0; i < blocks; ++i)
            processor.process(makeBlock(level, serial++, 1024), now += 64ms);
    }
};

} // namespace

class TestAudioSegmentation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void level_data() {
        QTest::addColumn<std::vector<int16_t>>("samples");
        QTest::addColumn<double>("level");
        QTest::addColumn<bool>("loud");
        QTest::newRow("exactly 500 is quiet") << std::vector<int16_t>{500, -500, 500, -500} << 500.0 << false;
        QTest::newRow("501 is loud") << std::vector<int16_t>{501, -501} << 501.0 << true;
        QTest::newRow("rms of 3 and 4") << std::vector<int16_t>{3, 4} << std::sqrt(12.5) << false;
        QTest::newRow("full scale") << std::vector<int16_t>{-32768, -32768} << 32768.0 << true;
        QTest::newRow("silence") << std::vector<int16_t>{0, 0, 0} << 0.0 << false;
    }
    void level() {
        QFETCH(std::vector<int16_t>, samples);
        QFETCH(double, level);
        QFETCH(bool, loud);
        const QByteArray block(reinterpret_cast<const char*>(samples.data()), qsizetype(samples.size() * 2));
        QCOMPARE(blockLevel(block), level);
        QCOMPARE(isLoud(blockLevel(block)), loud);
    }

    void blocksPerSegmentAtRates_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("blocks");
        QTest::newRow("48k") << 48000 << 468;
        QTest::newRow("44.1k") << 44100 << 430;
        QTest::newRow("16k") << 16000 << 156;
        QTest::newRow("96k") << 96000 << 937;
    }
    void blocksPerSegmentAtRates() {
        QFETCH(int, rate);
        QFETCH(int, blocks);
        QCOMPARE(blocksPerSegment(rate), blocks);
    }

    // One loud block between silences: pre-roll of 15, the loud block, and the quiet up to the first
    // block that arrives 2.0 s after the first quiet one. Blocks come every 20 ms here.
    void singleLoudBlock() {
        Feed feed(468);
        feed.blocks(30, false);
        QCOMPARE(feed.segmenter.preRollBlocks(), std::size_t(15));
        feed.block(true); // block 30
        QCOMPARE(feed.segmenter.state(), SegmentState::Speaking);
        QCOMPARE(feed.segmenter.preRollBlocks(), std::size_t(0));
        feed.blocks(100, false); // blocks 31..130: the last is 1.98 s after block 31
        QVERIFY(feed.emitted.empty());
        QCOMPARE(feed.segmenter.state(), SegmentState::Trailing);
        QVERIFY(feed.block(false)); // block 131, exactly 2.0 s after block 31
        QCOMPARE(feed.emitted.size(), std::size_t(1));
        QVERIFY(feed.emitted[0].submit);
        QCOMPARE(feed.emittedSerials(0), range(15, 131));
        QCOMPARE(feed.segmenter.state(), SegmentState::Idle);
        QCOMPARE(feed.segmenter.chunkBlocks(), std::size_t(0));
        feed.blocks(300, false);
        QCOMPARE(feed.emitted.size(), std::size_t(1));
    }

    // Speech from the very first block has no pre-roll.
    void speechWithoutPreRoll() {
        Feed feed(468);
        feed.blocks(3, true);
        feed.blocks(101, false);
        QCOMPARE(feed.emitted.size(), std::size_t(1));
        QCOMPARE(feed.emittedSerials(0), range(0, 103));
    }

    // 30 s of speech at 48 kHz, then a pause: three length cuts of 468 blocks without submit, then
    // the rest with submit.
    void longSpeechIsCutByLength() {
        const auto blockTime = std::chrono::microseconds(1'000'000 * BLOCK_SIZE / 48000); // 21.333 ms
        Feed feed(blocksPerSegment(48000), blockTime);
        const int speechBlocks = 30 * 48000 / BLOCK_SIZE; // 1406
        feed.blocks(speechBlocks, true);
        QCOMPARE(feed.emitted.size(), std::size_t(3));
        for (const Emission& e : feed.emitted) {
            QCOMPARE(e.blocks.size(), std::size_t(468));
            QVERIFY(!e.submit);
        }
        QCOMPARE(feed.emittedSerials(1).front(), 468);
        feed.blocks(94, false); // the 94th quiet block is 1.98 s after the first
        QCOMPARE(feed.emitted.size(), std::size_t(3));
        feed.block(false); // 2.005 s
        QCOMPARE(feed.emitted.size(), std::size_t(4));
        QVERIFY(feed.emitted[3].submit);
        QCOMPARE(feed.emittedSerials(3).front(), 1404);
        QCOMPARE(feed.emittedSerials(3)[1], 1405);
        QCOMPARE(feed.emittedSerials(3).back(), 1500);
    }

    // Speech that ends right at a length cut: the quiet that follows goes to the pre-roll and no
    // chunk with submit follows.
    void speechEndingAtLengthCut() {
        Feed feed(468);
        feed.blocks(468, true);
        QCOMPARE(feed.emitted.size(), std::size_t(1));
        QVERIFY(!feed.emitted[0].submit);
        feed.blocks(500, false);
        QCOMPARE(feed.emitted.size(), std::size_t(1));
        QCOMPARE(feed.segmenter.state(), SegmentState::Idle);
        QCOMPARE(feed.segmenter.preRollBlocks(), std::size_t(15));
    }

    // A quiet block in speech followed by a loud one: the pause is measured again from the next quiet block.
    void pauseRestartsAfterLoudBlock() {
        Feed feed(468);
        feed.block(true);       // 0
        feed.blocks(50, false); // 1..50: silence starts at block 1
        feed.block(true);       // 51: back to speaking
        QCOMPARE(feed.segmenter.state(), SegmentState::Speaking);
        feed.blocks(99, false); // 52..150: 150 is 2.98 s after block 1 but 1.96 s after block 52
        QVERIFY(feed.emitted.empty());
        feed.block(false); // 151: 1.98 s
        QVERIFY(feed.emitted.empty());
        feed.block(false); // 152: 2.0 s after block 52
        QCOMPARE(feed.emitted.size(), std::size_t(1));
        QCOMPARE(feed.emitted[0].blocks.size(), std::size_t(153));
    }

    // A forced cut while idle emits nothing, keeps the pre-roll, and the next utterance is normal.
    void forceWhileIdle() {
        Feed feed(468);
        feed.blocks(20, false);            // 0..19; pre-roll holds 5..19
        QVERIFY(!feed.block(false, true)); // 20: consumed, nothing emitted
        QCOMPARE(feed.segmenter.state(), SegmentState::Idle);
        QCOMPARE(feed.segmenter.preRollBlocks(), std::size_t(15));
        feed.block(true);        // 21
        feed.blocks(101, false); // 22..122
        QCOMPARE(feed.emitted.size(), std::size_t(1));
        QVERIFY(feed.emitted[0].submit);
        QCOMPARE(feed.emittedSerials(0), range(6, 122));
    }

    // A forced cut during speech ends the chunk with the current block, with submit.
    void forceWhileSpeaking_data() {
        QTest::addColumn<bool>("trailing");
        QTest::newRow("speaking") << false;
        QTest::newRow("trailing") << true;
    }
    void forceWhileSpeaking() {
        QFETCH(bool, trailing);
        Feed feed(468);
        feed.blocks(5, false);
        feed.blocks(10, true);
        if (trailing)
            feed.blocks(3, false);
        const int last = feed.next;
        QVERIFY(feed.block(false, true));
        QVERIFY(feed.emitted[0].submit);
        QCOMPARE(feed.emittedSerials(0), range(0, last));
        QCOMPARE(feed.segmenter.state(), SegmentState::Idle);
        QCOMPARE(feed.segmenter.preRollBlocks(), std::size_t(0));
        // A force on the block that would also complete the length cut wins: submit is set.
        Feed full(10);
        full.blocks(9, true);
        QVERIFY(full.block(true, true));
        QVERIFY(full.emitted[0].submit);
        QCOMPARE(full.emitted[0].blocks.size(), std::size_t(10));
    }

    // The capture thread's step: paused blocks are dropped without a level report, and a force
    // request made meanwhile waits for the first block after resuming.
    void pauseKeepsEverything() {
        std::atomic<bool> paused{false};
        std::atomic<bool> force{false};
        std::vector<std::pair<double, bool>> levels;
        std::vector<Emission> emitted;
        BlockProcessor processor(
            48000, paused, force, [&](double level, bool loud) { levels.emplace_back(level, loud); },
            [&](std::vector<QByteArray>&& blocks, bool submit) {
                emitted.push_back({std::move(blocks), submit});
            });
        Clock::time_point now{};
        int serial = 0;
        auto feed = [&](int value) {
            processor.process(makeBlock(value, serial++), now);
            now += 21ms;
        };

        feed(100);
        feed(3000);
        feed(100); // trailing from here
        QCOMPARE(levels.size(), std::size_t(3));
        QCOMPARE(levels[1], std::make_pair(3000.0, true));
        QCOMPARE(processor.segmenter().state(), SegmentState::Trailing);

        paused = true;
        force = true;
        for (int i = 0; i < 200; ++i) // 4.2 s paused
            feed(i % 2 ? 9000 : 100);
        QCOMPARE(levels.size(), std::size_t(3));
        QVERIFY(emitted.empty());
        QVERIFY(force.load());
        QCOMPARE(processor.segmenter().chunkBlocks(), std::size_t(3));

        paused = false;
        const int resumed = serial;
        feed(3000); // loud, but the pending force ends the chunk here
        QVERIFY(!force.load());
        QCOMPARE(emitted.size(), std::size_t(1));
        QVERIFY(emitted[0].submit);
        QCOMPARE(serials(emitted[0].blocks), (std::vector<int>{0, 1, 2, resumed}));
        QCOMPARE(levels.size(), std::size_t(4));
    }

    // Paused for longer than the pause while trailing: the first quiet block after resuming ends the
    // chunk; a loud one continues it instead.
    void pauseLongerThanPause_data() {
        QTest::addColumn<int>("firstAfterResume");
        QTest::addColumn<bool>("emits");
        QTest::newRow("quiet block ends the chunk") << 100 << true;
        QTest::newRow("loud block continues it") << 4000 << false;
    }
    void pauseLongerThanPause() {
        QFETCH(int, firstAfterResume);
        QFETCH(bool, emits);
        std::atomic<bool> paused{false};
        std::atomic<bool> force{false};
        std::vector<Emission> emitted;
        BlockProcessor processor(48000, paused, force, {}, [&](std::vector<QByteArray>&& blocks, bool submit) {
            emitted.push_back({std::move(blocks), submit});
        });
        Clock::time_point now{};
        processor.process(makeBlock(4000, 0), now);
        processor.process(makeBlock(100, 1), now += 21ms);
        paused = true;
        processor.process(makeBlock(100, 2), now += 1s);
        processor.process(makeBlock(100, 3), now += 2s);
        paused = false;
        processor.process(makeBlock(firstAfterResume, 4), now += 21ms);
        QCOMPARE(!emitted.empty(), emits);
        if (emits) {
            QVERIFY(emitted[0].submit);
            QCOMPARE(serials(emitted[0].blocks), (std::vector<int>{0, 1, 4}));
        } else {
            QCOMPARE(processor.segmenter().state(), SegmentState::Speaking);
            QCOMPARE(processor.segmenter().chunkBlocks(), std::size_t(3));
        }
    }

    // The utterance goes to the sink while spoken: a pause ends the segment being sent with what
    // was said, speech after it goes as the next segment, and the finished chunk says how many
    // segments of it were sent. Unwanted, nothing is sent and chunks still get their numbers.
    void utteranceSentWhileSpoken_data() {
        QTest::addColumn<bool>("wanted");
        QTest::newRow("wanted") << true;
        QTest::newRow("not wanted") << false;
    }
    void utteranceSentWhileSpoken() {
        QFETCH(bool, wanted);
        FeedingProcessor f;
        const auto& sink = f.sink;
        const auto& emitted = f.emitted;
        sink->want = wanted;
        f.processor.process(makeBlock(100, f.serial++, 1024), f.now); // pre-roll
        f.play(4000, 2);
        f.paused = true;
        f.play(4000); // dropped; the segment ends
        f.paused = false;
        f.play(4000);
        f.force = true; // Cut & Answer
        f.play(4000);
        f.play(4000);           // the next utterance starts
        f.processor.handOver(); // the device changes
        QCOMPARE(emitted.size(), std::size_t(2));
        QCOMPARE(emitted[0].utterance, quint64(1));
        QCOMPARE(emitted[1].utterance, quint64(2));
        if (!wanted) {
            QVERIFY(sink->calls.isEmpty());
            QCOMPARE(emitted[0].segments, 0);
            return;
        }
        QCOMPARE(sink->calls, (QStringList{"open 1.0", "close 1.0", "open 1.1", "close 1.1", "open 2.0", "close 2.0"}));
        QCOMPARE(emitted[0].segments, 2);
        QCOMPARE(emitted[1].segments, 1);
        // Every block of the chunk was sent once, conditioned at 16 kHz: 3 blocks, then 2.
        QCOMPARE((sink->bytes[{1, 0}]), qsizetype(3 * 1024 * 2));
        QCOMPARE((sink->bytes[{1, 1}]), qsizetype(2 * 1024 * 2));
        QCOMPARE((sink->bytes[{2, 0}]), qsizetype(1024 * 2));
    }

    // A second of quiet ends the segment being sent, so its final text is back before the pause is
    // over; speech after it goes as the next segment of the same chunk, led by the quiet before it.
    void quietEndsTheSegmentBeforeThePause() {
        FeedingProcessor f;
        const auto& sink = f.sink;
        const auto& emitted = f.emitted;
        f.play(4000, 1);
        f.play(100, 15); // 0.96 s of quiet: still the same segment
        QCOMPARE(sink->calls, QStringList{"open 1.0"});
        f.play(100, 1); // a second
        QCOMPARE(sink->calls, (QStringList{"open 1.0", "close 1.0"}));
        f.play(100, 2);
        f.play(4000, 1);
        QCOMPARE(sink->calls, (QStringList{"open 1.0", "close 1.0", "open 1.1"}));
        f.play(100, 40);
        QCOMPARE(emitted.size(), std::size_t(1));
        QCOMPARE(emitted[0].segments, 2);
        QCOMPARE(sink->calls, (QStringList{"open 1.0", "close 1.0", "open 1.1", "close 1.1"}));
        QCOMPARE((sink->bytes[{1, 0}]), qsizetype(17 * 1024 * 2));
        QCOMPARE((sink->bytes[{1, 1}]), qsizetype((2 + 1 + 16) * 1024 * 2));
    }

    // A level callback that throws neither stops the step nor loses the block.
    void failingLevelCallbackIsSwallowed() {
        std::atomic<bool> paused{false};
        std::atomic<bool> force{false};
        int calls = 0;
        BlockProcessor processor(48000, paused, force,
                                 [&](double, bool) {
                                     ++calls;
                                     throw std::runtime_error("meter gone");
                                 },
                                 {});
        processor.process(makeBlock(2000, 0), Clock::time_point{});
        processor.process(makeBlock(2000, 1), Clock::time_point{} + 21ms);
        QCOMPARE(calls, 2);
        QCOMPARE(processor.segmenter().chunkBlocks(), std::size_t(2));
    }
};

QTEST_APPLESS_MAIN(TestAudioSegmentation)
#include "test_audio_segmentation.moc"
