#include "core/audio/ChunkWorker.h"

#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <memory>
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

    // A consumer that destroys the worker from inside a delivery (its listener torn down from the
    // worker thread): the delivery runs to its end with the consumer's state intact, and the
    // thread then ends and lets that state go.
    void destroyedFromInsideADelivery() {
        struct Shared {
            std::mutex mutex;
            std::condition_variable changed;
            bool gone = false; // a copy of the consumer's state went
            int result = 0;    // 1: the state survived its delivery, 2: it went during it
        };
        const auto shared = std::make_shared<Shared>();
        // Every copy of it says so when it goes.
        struct Sentinel {
            std::shared_ptr<Shared> shared;
            ~Sentinel() {
                std::lock_guard lock(shared->mutex);
                shared->gone = true;
                shared->changed.notify_all();
            }
        };
        std::unique_ptr<ChunkWorker> worker;
        std::mutex workerSet;
        std::unique_lock held(workerSet); // the delivery waits until `worker` is set
        {
            const Sentinel sentinel{shared};
            worker = std::make_unique<ChunkWorker>([&worker, &workerSet, copy = sentinel](const QByteArray&, bool) {
                std::lock_guard lock(workerSet);
                const std::shared_ptr<Shared> state = copy.shared;
                worker.reset();
                std::lock_guard stateLock(state->mutex);
                state->result = state->gone ? 2 : 1;
                state->changed.notify_all();
            });
        }
        {
            std::lock_guard lock(shared->mutex);
            shared->gone = false; // the copies made while the callback was built, not the one it holds
        }
        worker->push({"last", true});
        held.unlock();
        std::unique_lock lock(shared->mutex);
        QVERIFY(shared->changed.wait_for(lock, std::chrono::seconds(10), [&] { return shared->result != 0; }));
        QCOMPARE(shared->result, 1);
        // The thread ended and let the callback with its state go.
        QVERIFY(shared->changed.wait_for(lock, std::chrono::seconds(10), [&] { return shared->gone; }));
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
