#include "core/audio/ChunkWorker.h"

#include <QtTest>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

using namespace lectaro::audio;

namespace {

// Records deliveries; the first delivery can be held until release() so chunks pile up behind it.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<QByteArray, bool>> delivered;
    bool holdFirst = false;
    bool released = false;
    bool firstEntered = false;

    void deliver(const QByteArray& wav, bool submit) {
        std::unique_lock lock(mutex);
        if (holdFirst && delivered.empty()) {
            firstEntered = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
        }
        delivered.emplace_back(wav, submit);
        changed.notify_all();
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), condition);
    }
};

} // namespace

class TestAudioWorker : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Stopped with three chunks waiting: all three arrive in order, then the worker ends; a chunk
    // queued after the stop marker is never delivered.
    void stopDeliversQueuedChunks() {
        Recorder recorder;
        recorder.holdFirst = true;
        ChunkWorker worker([&](const QByteArray& wav, bool submit) { recorder.deliver(wav, submit); });
        worker.push({"first", false});
        QVERIFY(recorder.waitFor([&] { return recorder.firstEntered; }));
        worker.push({"second", false});
        worker.push({"third", true});
        worker.push({"fourth", false});
        worker.stop();
        worker.push({"after stop", true});
        recorder.release();
        worker.join();
        std::lock_guard lock(recorder.mutex);
        QCOMPARE(recorder.delivered.size(), std::size_t(4));
        QCOMPARE(recorder.delivered[0].first, QByteArray("first"));
        QCOMPARE(recorder.delivered[1].first, QByteArray("second"));
        QCOMPARE(recorder.delivered[2], std::make_pair(QByteArray("third"), true));
        QCOMPARE(recorder.delivered[3].first, QByteArray("fourth"));
        QCOMPARE(worker.queue()->size(), std::size_t(1)); // the chunk after the marker stays behind
    }

    // A consumer that throws does not end the worker: the next chunk still arrives.
    void failingConsumerIsSwallowed() {
        Recorder recorder;
        int calls = 0;
        ChunkWorker worker([&](const QByteArray& wav, bool submit) {
            if (++calls == 1)
                throw std::runtime_error("transcription failed");
            recorder.deliver(wav, submit);
        });
        worker.push({"broken", true});
        worker.push({"fine", true});
        QVERIFY(recorder.waitFor([&] { return recorder.delivered.size() == 1; }));
        QCOMPARE(recorder.delivered[0].first, QByteArray("fine"));
    }

    // Destroying the worker after stop() or without it both end the thread.
    void destructionEndsTheThread() {
        { ChunkWorker idle({}); }
        {
            ChunkWorker stopped({});
            stopped.stop();
            stopped.stop();
        }
    }
};

QTEST_APPLESS_MAIN(TestAudioWorker)
#include "test_audio_worker.moc"
