#pragma once

#include <QObject>

class QSocketNotifier;

namespace lectaro::app {

// Turns SIGINT and SIGTERM into a Qt signal on the thread that created this object. The handler
// itself only records the signal (a write into a pipe that the event loop watches; a flag on
// Windows); the event loop then emits terminationRequested, so the real work never runs in the
// asynchronous signal context. One instance per process at a time; the handlers are put back to
// the default on destruction.
class SignalHandoff : public QObject {
    Q_OBJECT
public:
    explicit SignalHandoff(QObject* parent = nullptr);
    ~SignalHandoff() override;

    // Installs the handler for one signal; false when the pipe or the handler could not be set up.
    bool watch(int signal);

Q_SIGNALS:
    void terminationRequested(int signal);

private:
    void readPending();

    int m_readFd = -1;
    int m_writeFd = -1;
    QSocketNotifier* m_notifier = nullptr;
    QList<int> m_watched;
};

} // namespace lectaro::app
