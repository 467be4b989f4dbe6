#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace lectaro::test {

// A private PulseAudio server with null sinks, for real capture without sound hardware. start()
// runs `pulseaudio` in the foreground with its runtime, state and home folders in a temporary
// folder, loads the null sinks (the first is the default output) and a native socket, and points
// this process's sound clients at it (PULSE_SERVER, PULSE_SINK, and PULSE_SOURCE = the first
// sink's monitor), so PortAudio's "default" ALSA device records what is played into that sink.
// The destructor stops the server and restores the variables.
class PulseNullSink {
public:
    // `otherSinks`: further null sinks next to the default one.
    explicit PulseNullSink(const QString& sinkName = QStringLiteral("lectaro_sink"),
                           const QStringList& otherSinks = {});
    ~PulseNullSink();
    PulseNullSink(const PulseNullSink&) = delete;
    PulseNullSink& operator=(const PulseNullSink&) = delete;

    // Starts the server and waits (bounded) until it accepts clients. false with a reason in
    // errorString() when it cannot run here.
    bool start();
    // Stops the server (SIGTERM, then SIGKILL after a bound). Called by the destructor.
    void stop();
    bool isRunning() const;
    // Stops the server and starts it again on the same socket (a sound server restart mid-session).
    bool restart();
    // Makes `sink` the default output (pactl set-default-sink).
    bool setDefaultSink(const QString& sink);
    QString errorString() const { return m_error; }

    QString sinkName() const { return m_sinkName; }
    QString monitorName() const { return m_sinkName + QStringLiteral(".monitor"); }
    // "unix:<socket>", the value of PULSE_SERVER.
    QString serverAddress() const;
    // The environment a child process needs to play into or record from the sink.
    QProcessEnvironment clientEnvironment() const;

    // Plays a WAV file into the sink with paplay; returns when it has been played (false on failure).
    bool play(const QString& wavFile, int timeoutMs = 30000);
    // Plays into `sink` instead of the first one.
    bool playInto(const QString& sink, const QString& wavFile, int timeoutMs = 30000);

    // Speaks `text` into a WAV file with flite's "slt" voice (16 kHz mono); false when that fails.
    static bool synthesizeSpeech(const QString& text, const QString& wavFile);

private:
    void setVariable(const char* name, const QByteArray& value);
    void restoreVariables();

    QString m_sinkName;
    QStringList m_otherSinks;
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_server;
    QString m_error;
    struct SavedVariable {
        QByteArray name;
        QByteArray value;
        bool wasSet = false;
    };
    std::vector<SavedVariable> m_saved;
};

} // namespace lectaro::test
