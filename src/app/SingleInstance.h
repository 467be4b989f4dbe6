#pragma once

#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

namespace lectaro::app {

// One running Lectaro per data folder: two would capture and answer twice and write the same
// history. The first start listens on a local socket; a later start finds it, asks it to show its
// window and ends once it confirms. A listener that does not confirm within a second (not ours, or
// hung) is taken as stale: the start says so on standard error and runs.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `dataDir`: the data folder whose program this is (the socket lives in it, so only its owner
    // can reach it).
    explicit SingleInstance(const QString& dataDir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the running instance (also when no socket could be opened:
    // the program then runs without the guard); false when another instance answered and was
    // asked to show itself.
    bool claim();

    // The socket's name: a path in the data folder, or a short one where that path would be too long.
    QString serverName() const { return m_name; }

    // Brings a window to the front: shown, not minimised, raised and active.
    static void bringToFront(QWidget* window);

Q_SIGNALS:
    // A later start asked for the running program's window.
    void activationRequested();

private:
    void onNewConnection();

    QString m_name;
    QLocalServer m_server;
};

} // namespace lectaro::app
