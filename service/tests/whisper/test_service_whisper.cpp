// The whisper engine in the real service, on openai/whisper-tiny from the hub's cache: speech of
// several languages, a stream's final text, lecture terms spelt as the lecture's text spells them,
// music and silence under a long lecture text, a model that cannot be used, and which engine
// serves when none is named.
#include "ServiceProcess.h"
#include "SpeechSamples.h"
#include "WhisperTestSupport.h"

#include "core/client/ApiRequest.h"
#include "core/client/ServiceClient.h"

#include <httplib.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

#include <QElapsedTimer>
#include <QTcpSocket>

#include <algorithm>
#include <functional>

#include <memory>

using lectaro::svctest::ConfigFile;
using lectaro::svctest::pcmOf;
using lectaro::svctest::quietNoise;
using lectaro::svctest::ServiceProcess;
using lectaro::svctest::speechWav;
using lectaro::svctest::wavOf;
using lectaro::util::Json;

namespace {

const QString kAlice = QStringLiteral("alice");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kTiny = QStringLiteral("openai/whisper-tiny");
const QString kMusic = QStringLiteral("/usr/share/hyperrogue/music/hr3-hell.ogg");
constexpr int kWaitMs = 60'000; // only catches a hang: every wait ends on what it waits for

// A lecture's text as the client sends it: far longer than the model's prompt.
QString lectureText() {
    QString text;
    for (int i = 0; i < 30; ++i)
        text += QStringLiteral("Today we study the mitochondria and the Krebs cycle, adenosine triphosphate, "
                               "glycolysis and oxidative phosphorylation. ");
    return text;
}

// Runs a program that writes a recording, then sox to 16 kHz mono 16-bit; empty with *error.
QByteArray recorded(const QString& dir, const QString& program, QStringList args, QString* error) {
    const QString raw = QDir(dir).filePath(QStringLiteral("raw.wav"));
    const QString wav = QDir(dir).filePath(QStringLiteral("16k.wav"));
    args.replaceInStrings(QStringLiteral("@OUT"), raw);
    if (QProcess::execute(program, args) != 0 ||
        QProcess::execute(QStringLiteral("sox"),
                          {raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", wav}) != 0) {
        *error = program + QStringLiteral(" or sox failed (scripts/setup installs them)");
        return {};
    }
    QFile file(wav);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The share of the text's letters that are in the script.
double scriptShare(const QString& text, QChar::Script script) {
    int letters = 0;
    int in = 0;
    for (const QChar c : text)
        if (c.isLetter()) {
            ++letters;
            in += c.script() == script;
        }
    return letters ? double(in) / letters : 0;
}

QMap<QString, QString> hubOf(const QString& cache) {
    return {{"HF_HUB_CACHE", cache}, {"HF_HUB_OFFLINE", "1"}};
}

// A streamed transcription on a socket of its own: its audio goes out as the test says, its events
// are read as they come.
class LiveStream {
public:
    struct Event {
        QByteArray name;
        Json data;
    };

    bool start(quint16 port, const QString& token, const QByteArray& settings) {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!m_socket.waitForConnected(kWaitMs))
            return false;
        m_socket.write("POST /api/transcribe/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                       token.toUtf8() +
                       "\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        send(settings + "\n");
        return true;
    }
    void send(const QByteArray& data) {
        if (m_settingsSent)
            m_sent += data;
        m_settingsSent = true;
        m_socket.write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
    }
    // The audio sent so far.
    const QByteArray& sent() const { return m_sent; }
    void end() { m_socket.write("0\r\n\r\n"); }
    // Sends the audio in tenths of a second, `speed` times as fast as it would be spoken, reading
    // events in between.
    void sendPaced(const QByteArray& pcm, double speed) {
        QElapsedTimer clock;
        clock.start();
        constexpr qsizetype kTenth = 3200;
        for (qsizetype at = 0; at < pcm.size(); at += kTenth) {
            const qint64 due = static_cast<qint64>(at / kTenth * 100 / speed);
            while (clock.elapsed() < due)
                read(static_cast<int>(due - clock.elapsed()));
            send(pcm.mid(at, kTenth));
        }
    }
    // Reads until `done` holds or the answer ends; false when it never held. With `more`, a tenth
    // of a second of it goes out about every second meanwhile, as a live source keeps sending.
    bool waitFor(const std::function<bool()>& done, const QByteArray& more = {}) {
        QElapsedTimer clock;
        clock.start();
        qsizetype at = 0;
        while (!done()) {
            if (m_ended || clock.elapsed() > kWaitMs)
                return false;
            if (!more.isEmpty()) {
                send(more.mid(at % more.size(), 3200));
                at += 3200;
            }
            read(1000);
        }
        return true;
    }
    // Whether the service said last that its words lag the audio.
    bool behindNow() const {
        for (auto it = m_events.rbegin(); it != m_events.rend(); ++it)
            if (it->name == "behind")
                return it->data[u"behind"].toBool();
        return false;
    }
    bool ended() const { return m_ended; }
    const QList<Event>& events() const { return m_events; }
    QStringList texts(const char* name) const {
        QStringList out;
        for (const Event& e : m_events)
            if (e.name == name)
                out << e.data[u"text"].toString();
        return out;
    }
    bool saw(const char* name, bool behind) const {
        return std::any_of(m_events.begin(), m_events.end(),
                           [&](const Event& e) { return e.name == name && e.data[u"behind"].toBool() == behind; });
    }
    const QByteArray& head() const { return m_head; }

private:
    void read(int ms) {
        if (m_socket.bytesToWrite() > 0)
            m_socket.waitForBytesWritten(0);
        if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(std::max(ms, 1))) {
            if (m_socket.state() != QAbstractSocket::ConnectedState)
                m_ended = true;
            return;
        }
        m_raw += m_socket.readAll();
        if (m_head.isEmpty()) {
            const qsizetype headEnd = m_raw.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            m_head = m_raw.left(headEnd);
            m_raw.remove(0, headEnd + 4);
            if (!m_head.startsWith("HTTP/1.1 200"))
                m_ended = true;
        }
        // The answer's chunks, then its events.
        for (;;) {
            const qsizetype sizeEnd = m_raw.indexOf("\r\n");
            if (sizeEnd < 0)
                break;
            bool ok = false;
            const qsizetype size = m_raw.left(sizeEnd).toLongLong(&ok, 16);
            if (!ok || m_raw.size() < sizeEnd + 2 + size + 2)
                break;
            if (size == 0)
                m_ended = true;
            m_body += m_raw.mid(sizeEnd + 2, size);
            m_raw.remove(0, sizeEnd + 2 + size + 2);
        }
        for (qsizetype end; (end = m_body.indexOf("\n\n")) >= 0;) {
            const QByteArray block = m_body.left(end);
            m_body.remove(0, end + 2);
            Event event;
            for (const QByteArray& line : block.split('\n')) {
                if (line.startsWith("event: "))
                    event.name = line.mid(7);
                else if (line.startsWith("data: "))
                    event.data = Json::parse(line.mid(6)).value_or(Json());
            }
            m_events << event;
            if (event.name == "final" || event.name == "error")
                m_ended = true;
        }
    }

    QTcpSocket m_socket;
    QByteArray m_raw;
    QByteArray m_head;
    QByteArray m_body;
    QList<Event> m_events;
    QByteArray m_sent;
    bool m_settingsSent = false;
    bool m_ended = false;
};

QStringList wordList(const QString& text) {
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// The figures of the stream's passes the service logged last: how many ran to their end.
int passesLogged(const QByteArray& log) {
    const qsizetype at = log.lastIndexOf("whisper stream: ");
    return at < 0 ? -1 : log.mid(at + 16, log.indexOf(' ', at + 16) - at - 16).toInt();
}

} // namespace

class TestServiceWhisper : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void meListsTheModelsLanguages();
    void hearsEachLanguage_data();
    void hearsEachLanguage();
    void streamEndsWithTheWholeRecordingsText();
    void longRecordingIsHeardWholly();
    void lectureTermsAreSpeltRight_data();
    void lectureTermsAreSpeltRight();
    void noTextFromSilenceOrMusic_data();
    void noTextFromSilenceOrMusic();
    void wordsArriveWhileSpoken();
    void lagStaysBoundedWhenAudioComesFaster();
    void noWordsSoFarFromMusicOrNoise_data();
    void noWordsSoFarFromMusicOrNoise();
    void oneTranscriptionPerUser();
    void languageTheModelLacks_data();
    void languageTheModelLacks();
    void damagedModelFallsBackToSphinx();
    void engineWhenNoneIsNamed_data();
    void engineWhenNoneIsNamed();

private:
    QByteArray twoSentences(double pauseSeconds);
    QString login(ServiceProcess& service) {
        const auto reply = lectaro::client::ServiceClient(service.url()).login(kAlice, kPassword);
        return reply.ok() ? reply.value().token : QString();
    }

    QTemporaryDir m_dir;
    QString m_tinyFolder;
    QByteArray m_english;
    std::unique_ptr<ConfigFile> m_config;
    std::unique_ptr<ServiceProcess> m_service;
    QString m_token;
};

void TestServiceWhisper::initTestCase() {
    QString why;
    m_tinyFolder = whisper_test::modelFolder(kTiny, &why);
    QVERIFY2(!m_tinyFolder.isEmpty(), qPrintable(why));
    m_english = speechWav(m_dir.path(), "The lecture starts at nine in the morning, please bring your notes.", &why);
    QVERIFY2(!m_english.isEmpty(), qPrintable(why));

    m_config =
        std::make_unique<ConfigFile>(R"({"transcribe_engine": "whisper", "whisper_model": "openai/whisper-tiny"})");
    m_service =
        std::make_unique<ServiceProcess>(QStringList{"--config", m_config->path()}, hubOf(whisper_test::hubCache()));
    QVERIFY(m_service->addUser(kAlice, kPassword));
    QVERIFY2(m_service->start(), qPrintable(m_service->failure()));
    // The log says which model serves.
    QVERIFY2(m_service->output().contains("transcription: whisper (openai/whisper-tiny)"), m_service->output());
    QVERIFY(m_service->output().contains("transcribing with the Whisper model openai/whisper-tiny (revision "));
    m_token = login(*m_service);
    QVERIFY(!m_token.isEmpty());
}

void TestServiceWhisper::cleanupTestCase() {
    if (!m_service)
        return;
    QCOMPARE(m_service->stop(SIGTERM), 0);
    // Lecture text never reaches the log.
    QVERIFY(!m_service->output().contains("mitochondria"));
}

void TestServiceWhisper::meListsTheModelsLanguages() {
    const auto me = lectaro::client::ServiceClient(m_service->url()).withToken(m_token).account();
    QVERIFY2(me.ok(), qPrintable(me.ok() ? QString() : me.error()));
    QVERIFY(me.value().transcribeStream);
    QVERIFY(me.value().streamBehind);
    QVERIFY(me.value().transcribeLanguages.has_value());
    QCOMPARE(*me.value().transcribeLanguages, (QStringList{"en", "ru", "uk", "de", "fr", "es", "pl", "zh"}));
}

void TestServiceWhisper::hearsEachLanguage_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("espeak"); // espeak-ng's voice and speed; none: a committed recording
    QTest::addColumn<QString>("sentence");   // said, or the recording's name in the fixtures
    QTest::addColumn<int>("script");
    QTest::addColumn<QStringList>("words"); // heard as said, whatever else tiny makes of the rest
    QTest::newRow("en flite") << "en" << QStringList() << QString() << int(QChar::Script_Latin)
                              << QStringList{"lecture starts", "morning", "notes"};
    QTest::newRow("ru espeak-ng") << "ru" << QStringList{"ru", "140"}
                                  << QStringLiteral("Сегодня мы поговорим о квантовой механике.")
                                  << int(QChar::Script_Cyrillic) << QStringList{"Сегодня", "поговорим", "механик"};
    // espeak-ng's Mandarin speaks only the characters of its small dictionary (it reads the others'
    // pinyin and tone numbers in English), so the sentence keeps to them. Tiny hears it poorly but
    // surely, without falling back to sampling: Chinese characters, starting with the first word.
    QTest::newRow("zh espeak-ng") << "zh" << QStringList{"cmn", "130"} << QStringLiteral("我是市场师。")
                                  << int(QChar::Script_Han) << QStringList{"我"};
}

void TestServiceWhisper::hearsEachLanguage() {
    QFETCH(QString, language);
    QFETCH(QStringList, espeak);
    QFETCH(QString, sentence);
    QFETCH(int, script);
    QFETCH(QStringList, words);
    QByteArray wav = m_english;
    if (!espeak.isEmpty()) {
        QString why;
        wav = recorded(m_dir.path(), "espeak-ng", {"-v", espeak[0], "-s", espeak[1], "-w", "@OUT", sentence}, &why);
        QVERIFY2(!wav.isEmpty(), qPrintable(why));
    } else if (!sentence.isEmpty()) {
        QFile file(whisper_test::fixture(sentence));
        QVERIFY(file.open(QIODevice::ReadOnly));
        wav = file.readAll();
    }
    const auto heard = lectaro::client::ServiceClient(m_service->url()).withToken(m_token).transcribe(wav, language);
    QVERIFY2(heard.ok(), qPrintable(heard.ok() ? QString() : heard.error()));
    const QString text = heard.value().text;
    QVERIFY2(scriptShare(text, QChar::Script(script)) > 0.5, qPrintable(text));
    for (const QString& word : words)
        QVERIFY2(text.contains(word, Qt::CaseInsensitive), qPrintable(text));
}

void TestServiceWhisper::streamEndsWithTheWholeRecordingsText() {
    const QString context = lectureText();
    const auto whole =
        lectaro::client::ServiceClient(m_service->url()).withToken(m_token).transcribe(m_english, "en", context);
    QVERIFY2(whole.ok(), qPrintable(whole.ok() ? QString() : whole.error()));
    QVERIFY(whole.value().text.contains(QStringLiteral("morning")));

    auto body = std::make_shared<lectaro::client::StreamBody>();
    const QByteArray pcm = pcmOf(m_english);
    // Pieces of an odd size: samples are split between them.
    for (qsizetype at = 0; at < pcm.size(); at += 3001)
        body->append(pcm.mid(at, 3001));
    body->finish();
    const auto streamed = lectaro::client::ServiceClient(m_service->url())
                              .withToken(m_token)
                              .transcribeStreaming(body, "en", {}, context);
    QVERIFY2(streamed.ok(), qPrintable(streamed.ok() ? QString() : streamed.error()));
    QCOMPARE(streamed.value().text, whole.value().text);
}

void TestServiceWhisper::longRecordingIsHeardWholly() {
    // The model hears 30 s at a time: a sentence at the start and one after the first 30 s.
    QString why;
    const QByteArray later = pcmOf(speechWav(m_dir.path(), "Questions come at the end of the hour.", &why));
    QVERIFY2(!later.isEmpty(), qPrintable(why));
    QByteArray pcm = pcmOf(m_english);
    pcm.append(QByteArray(31 * 32000 - pcm.size(), '\0'));
    pcm.append(later);
    const auto heard =
        lectaro::client::ServiceClient(m_service->url()).withToken(m_token).transcribe(wavOf(pcm), "en", lectureText());
    QVERIFY2(heard.ok(), qPrintable(heard.ok() ? QString() : heard.error()));
    const QString text = heard.value().text;
    for (const char* word : {"lecture starts", "morning", "questions", "end of the hour"})
        QVERIFY2(text.contains(QLatin1String(word), Qt::CaseInsensitive), qPrintable(text));
    QVERIFY2(!text.contains(QStringLiteral("mitochondria")), qPrintable(text));
}

void TestServiceWhisper::lectureTermsAreSpeltRight_data() {
    QTest::addColumn<QString>("recording"); // flite saying the term, which tiny alone mishears
    QTest::addColumn<QString>("term");
    QTest::newRow("mitochondria") << QStringLiteral("en_mitochondria_flite.wav") << QStringLiteral("mitochondria");
    QTest::newRow("enzymes") << QStringLiteral("en_enzymes_flite.wav") << QStringLiteral("enzymes");
}

void TestServiceWhisper::lectureTermsAreSpeltRight() {
    QFETCH(QString, recording);
    QFETCH(QString, term);
    QFile file(whisper_test::fixture(recording));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray wav = file.readAll();
    const auto plain = lectaro::client::ServiceClient(m_service->url()).withToken(m_token).transcribe(wav, "en");
    QVERIFY2(plain.ok(), qPrintable(plain.ok() ? QString() : plain.error()));
    QVERIFY2(!plain.value().text.contains(term, Qt::CaseInsensitive), qPrintable(plain.value().text));
    // The slides name the term among others, then the transcript so far, far longer than the
    // prompt and of other things: the term is found anywhere in the lecture's text, and the
    // transcript in the prompt is not written out in place of what is said.
    QString context =
        QStringLiteral("Cell biology: chloroplast, ribosomes, prophase, meiosis, cytokinesis, %1.\n").arg(term);
    for (int i = 0; i < 40; ++i)
        context += QStringLiteral("The lecture starts at nine in the morning, please bring your notes. ");
    const auto heard =
        lectaro::client::ServiceClient(m_service->url()).withToken(m_token).transcribe(wav, "en", context);
    QVERIFY2(heard.ok(), qPrintable(heard.ok() ? QString() : heard.error()));
    QVERIFY2(heard.value().text.contains(term, Qt::CaseInsensitive), qPrintable(heard.value().text));
}

void TestServiceWhisper::noTextFromSilenceOrMusic_data() {
    QTest::addColumn<QString>("music"); // empty: silence
    QTest::addColumn<double>("seconds");
    QTest::newRow("silence") << QString() << 5.0;
    QTest::newRow("recorded music") << kMusic << 8.0;
}

void TestServiceWhisper::noTextFromSilenceOrMusic() {
    QFETCH(QString, music);
    QFETCH(double, seconds);
    QByteArray pcm(int(seconds * 16000) * 2, '\0');
    if (!music.isEmpty()) {
        QVERIFY2(QFile::exists(music), "hyperrogue-music is missing: run scripts/setup");
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-nostdin", "-v", "error", "-i", music, "-t", QString::number(seconds), "-f", "s16le",
                                "-ac", "1", "-ar", "16000", "-"});
        QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
        pcm = ffmpeg.readAllStandardOutput();
        QVERIFY(pcm.size() > 16000 * 2);
    }
    // A long lecture text is the model's prompt; none of it may come back as heard.
    const auto heard =
        lectaro::client::ServiceClient(m_service->url()).withToken(m_token).transcribe(wavOf(pcm), "en", lectureText());
    QVERIFY2(heard.ok(), qPrintable(heard.ok() ? QString() : heard.error()));
    QVERIFY2(heard.value().text.trimmed().isEmpty(), qPrintable(heard.value().text));
}

// Two sentences with pauses, as a lecture would say them.
QByteArray TestServiceWhisper::twoSentences(double pauseSeconds) {
    QString why;
    const QByteArray later = pcmOf(speechWav(m_dir.path(), "Questions come at the end of the hour.", &why));
    if (later.isEmpty())
        return {};
    QByteArray pcm = pcmOf(m_english);
    pcm.append(QByteArray(int(pauseSeconds * 16000) * 2, '\0'));
    pcm.append(later);
    pcm.append(QByteArray(16000 * 2, '\0'));
    return pcm;
}

void TestServiceWhisper::wordsArriveWhileSpoken() {
    const QByteArray pcm = twoSentences(1.0);
    QVERIFY(!pcm.isEmpty());
    LiveStream stream;
    const QByteArray settings =
        Json(lectaro::util::JsonObject{{"language", QStringLiteral("en")}, {"context", lectureText()}}).dump();
    QVERIFY(stream.start(m_service->port(), m_token, settings));
    // As fast as it is spoken: the words of each sentence come while the stream goes on.
    const qsizetype firstSentence = pcmOf(m_english).size() + 32000;
    const QByteArray quiet(3200, '\0');
    stream.sendPaced(pcm.left(firstSentence), 1.0);
    QVERIFY2(stream.waitFor([&] { return stream.texts("partial").join(' ').contains("morning"); }, quiet),
             stream.head().constData());
    stream.sendPaced(pcm.mid(firstSentence), 1.0);
    QVERIFY(stream.waitFor([&] { return stream.texts("partial").join(' ').contains("hour"); }, quiet));
    QVERIFY(!stream.ended());
    stream.end();
    QVERIFY(stream.waitFor([&] { return !stream.texts("final").isEmpty(); }));
    const QStringList partials = stream.texts("partial");
    QVERIFY2(partials.size() >= 2, qPrintable(partials.join(" / ")));
    QVERIFY2(partials.first().contains("lecture", Qt::CaseInsensitive), qPrintable(partials.join(" / ")));
    // Words two updates in a row agree on stay as they are in every later one.
    for (qsizetype k = 0; k + 1 < partials.size(); ++k) {
        const QStringList a = wordList(partials[k]);
        const QStringList b = wordList(partials[k + 1]);
        qsizetype agreed = 0;
        while (agreed < a.size() && agreed < b.size() && a[agreed] == b[agreed])
            ++agreed;
        for (qsizetype j = k + 2; j < partials.size(); ++j)
            QVERIFY2(wordList(partials[j]).mid(0, agreed) == a.mid(0, agreed),
                     qPrintable(partials[k] + " / " + partials[k + 1] + " / " + partials[j]));
    }
    for (const QString& partial : partials)
        QVERIFY2(!partial.contains("mitochondria"), qPrintable(partial));
    // The final text is the whole recording's (the quiet sent while waiting included), partial
    // words or not.
    const auto whole = lectaro::client::ServiceClient(m_service->url())
                           .withToken(m_token)
                           .transcribe(wavOf(stream.sent()), "en", lectureText());
    QVERIFY2(whole.ok(), qPrintable(whole.ok() ? QString() : whole.error()));
    QCOMPARE(stream.texts("final").first(), whole.value().text);
}

void TestServiceWhisper::lagStaysBoundedWhenAudioComesFaster() {
    // 11 s at once, far faster than spoken: the service says it is behind, and its next words are
    // those of the newest audio rather than of each half second in between.
    const QByteArray pcm = twoSentences(3.0);
    QVERIFY(!pcm.isEmpty());
    const QByteArray quiet(3200, '\0');
    LiveStream stream;
    QVERIFY(stream.start(m_service->port(), m_token, R"({"language": "en"})"));
    stream.send(pcm);
    QVERIFY2(stream.waitFor([&] { return stream.saw("behind", true); }, quiet), stream.head().constData());
    QVERIFY2(stream.waitFor([&] { return stream.texts("partial").join(' ').contains("hour"); }, quiet),
             qPrintable(stream.texts("partial").join(" / ") + " / " + stream.texts("error").join(" / ")));
    QVERIFY(stream.waitFor([&] { return !stream.behindNow(); }, quiet));
    // Each half second queued would have been an update of its own.
    const QStringList partials = stream.texts("partial");
    qsizetype before = 0;
    while (!partials[before].contains("hour"))
        ++before;
    QVERIFY2(before < 4, qPrintable(partials.join(" / ")));
    stream.end();
    QVERIFY(stream.waitFor([&] { return !stream.texts("final").isEmpty(); }));
    const QString text = stream.texts("final").first();
    QVERIFY2(text.contains("morning") && text.contains("hour"), qPrintable(text));
}

void TestServiceWhisper::noWordsSoFarFromMusicOrNoise_data() {
    QTest::addColumn<QString>("music"); // empty: quiet noise
    QTest::newRow("recorded music") << kMusic;
    QTest::newRow("quiet noise") << QString();
}

void TestServiceWhisper::noWordsSoFarFromMusicOrNoise() {
    QFETCH(QString, music);
    constexpr double kSeconds = 40;
    constexpr double kMore = 8; // sent after it while the service catches up
    QByteArray pcm = quietNoise(kSeconds + kMore);
    if (!music.isEmpty()) {
        QVERIFY2(QFile::exists(music), "hyperrogue-music is missing: run scripts/setup");
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-nostdin", "-v", "error", "-ss", "20", "-i", music, "-t",
                                QString::number(kSeconds + kMore), "-f", "s16le", "-ac", "1", "-ar", "16000", "-"});
        QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
        pcm = ffmpeg.readAllStandardOutput();
        QVERIFY(pcm.size() > qsizetype((kSeconds + kMore - 1) * 16000 * 2));
    }
    const QByteArray settings =
        Json(lectaro::util::JsonObject{{"language", QStringLiteral("en")}, {"context", lectureText()}}).dump();
    const qsizetype streamsLogged = m_service->output().count("whisper stream: ");
    LiveStream stream;
    QVERIFY(stream.start(m_service->port(), m_token, settings));
    const qsizetype main = qsizetype(kSeconds * 16000 * 2);
    stream.sendPaced(pcm.left(main), 2.0);
    // Six seconds at once make it lag, so that its catching up shows a pass has heard it all.
    const qsizetype burst = 6 * 16000 * 2;
    stream.send(pcm.mid(main, burst));
    QVERIFY(stream.waitFor([&] { return stream.behindNow(); }, pcm.mid(main + burst)));
    QVERIFY(stream.waitFor([&] { return !stream.behindNow(); }, pcm.mid(main + burst)));
    stream.end();
    QVERIFY2(stream.waitFor([&] { return !stream.texts("final").isEmpty(); }), stream.head().constData());
    QVERIFY2(stream.texts("partial").isEmpty(), qPrintable(stream.texts("partial").join(" / ")));
    QVERIFY2(stream.texts("final").first().trimmed().isEmpty(), qPrintable(stream.texts("final").first()));
    // Passes did hear it, and made nothing of it.
    QTRY_VERIFY_WITH_TIMEOUT(m_service->output().count("whisper stream: ") > streamsLogged, kWaitMs);
    QVERIFY2(passesLogged(m_service->output()) > 0, m_service->output().right(400).constData());
    const auto whole = lectaro::client::ServiceClient(m_service->url())
                           .withToken(m_token)
                           .transcribe(wavOf(pcm.left(main)), "en", lectureText());
    QVERIFY2(whole.ok(), qPrintable(whole.ok() ? QString() : whole.error()));
    QVERIFY2(whole.value().text.trimmed().isEmpty(), qPrintable(whole.value().text));
}

void TestServiceWhisper::oneTranscriptionPerUser() {
    // A stream holds the user's slot from its answer's head until its final text: an upload
    // meanwhile is refused.
    QTcpSocket stream;
    stream.connectToHost(QStringLiteral("127.0.0.1"), m_service->port());
    QVERIFY(stream.waitForConnected(kWaitMs));
    auto chunk = [&stream](const QByteArray& data) {
        stream.write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
    };
    stream.write("POST /api/transcribe/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                 m_token.toUtf8() + "\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    chunk(R"({"language": "en"})"
          "\n");
    const QByteArray pcm = pcmOf(m_english);
    chunk(pcm.left(16000));
    QByteArray received;
    while (!received.contains("\r\n\r\n") && stream.waitForReadyRead(kWaitMs))
        received += stream.readAll();
    QVERIFY2(received.startsWith("HTTP/1.1 200"), received.constData());

    httplib::Client client(m_service->url().toStdString());
    const httplib::Headers auth{{"Authorization", "Bearer " + m_token.toStdString()}};
    const httplib::MultipartFormDataItems form{{"audio", m_english.toStdString(), "a.wav", "audio/wav"},
                                               {"language", "en", "", ""}};
    auto reply = client.Post("/api/transcribe", auth, form);
    QVERIFY(reply);
    QCOMPARE(reply->status, 429);
    QCOMPARE(reply->get_header_value("Retry-After"), std::string("1"));

    chunk(pcm.mid(16000));
    stream.write("0\r\n\r\n");
    while (!received.contains("event: final") && stream.waitForReadyRead(kWaitMs))
        received += stream.readAll();
    QVERIFY2(received.contains("event: final") && received.contains("morning"), received.constData());
    // The slot is free again once the final text has come.
    reply = client.Post("/api/transcribe", auth, form);
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
}

void TestServiceWhisper::languageTheModelLacks_data() {
    QTest::addColumn<QString>("language");
    QTest::newRow("no such code") << "xx";
    QTest::newRow("Klingon") << "tlh";
    QTest::newRow("with a region") << "qq-QQ";
}

void TestServiceWhisper::languageTheModelLacks() {
    QFETCH(QString, language);
    httplib::Client client(m_service->url().toStdString());
    const httplib::Headers auth{{"Authorization", "Bearer " + m_token.toStdString()}};
    const httplib::MultipartFormDataItems form{{"audio", m_english.toStdString(), "a.wav", "audio/wav"},
                                               {"language", language.toStdString(), "", ""}};
    const auto reply = client.Post("/api/transcribe", auth, form);
    QVERIFY(reply);
    QCOMPARE(reply->status, 422);
    const QString detail = Json::parse(QByteArray::fromStdString(reply->body)).value_or(Json())[u"detail"].toString();
    QVERIFY2(detail.contains("\"" + language + "\""), qPrintable(detail));

    // The stream is refused the same way, before any audio.
    auto body = std::make_shared<lectaro::client::StreamBody>();
    body->append(pcmOf(m_english));
    body->finish();
    const auto streamed =
        lectaro::client::ServiceClient(m_service->url()).withToken(m_token).transcribeStreaming(body, language, {});
    QVERIFY(!streamed.ok());
    QVERIFY2(streamed.error().contains("\"" + language + "\""), qPrintable(streamed.error()));
}

void TestServiceWhisper::damagedModelFallsBackToSphinx() {
    // A copy of tiny whose weights end half way.
    QTemporaryDir copy;
    for (const QString& name : QDir(m_tinyFolder).entryList(QDir::Files)) {
        QVERIFY(QFile::copy(QDir(m_tinyFolder).filePath(name), copy.filePath(name)));
    }
    QFile weights(copy.filePath("model.safetensors"));
    QVERIFY(weights.resize(weights.size() / 2));

    ConfigFile config(QByteArray(R"({"transcribe_engine": "whisper", "whisper_model": ")") + copy.path().toUtf8() +
                      "\"}");
    ServiceProcess service({"--config", config.path()}, hubOf(whisper_test::hubCache()));
    QVERIFY(service.addUser(kAlice, kPassword));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    const QByteArray log = service.output();
    // One clear line: which model, what is wrong with which file, and what serves instead.
    QVERIFY2(log.contains("transcription engine \"whisper\" unavailable: the Whisper model \"" + copy.path().toUtf8()),
             log.constData());
    QVERIFY2(log.contains("model.safetensors"), log.constData());
    QVERIFY2(log.contains("transcribing English with sphinx instead"), log.constData());
    QVERIFY2(log.contains("(transcription: sphinx"), log.constData());

    const QString token = login(service);
    const auto me = lectaro::client::ServiceClient(service.url()).withToken(token).account();
    QVERIFY(me.ok() && me.value().transcribeLanguages.has_value());
    QCOMPARE(*me.value().transcribeLanguages, QStringList{"en"});
    const auto heard = lectaro::client::ServiceClient(service.url()).withToken(token).transcribe(m_english, "en");
    QVERIFY2(heard.ok(), qPrintable(heard.ok() ? QString() : heard.error()));
    QVERIFY2(heard.value().text.contains("morning"), qPrintable(heard.value().text));
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestServiceWhisper::engineWhenNoneIsNamed_data() {
    QTest::addColumn<bool>("modelInCache");
    QTest::addColumn<QByteArray>("serving");
    QTest::newRow("model in the hub's cache") << true << QByteArray("(transcription: whisper (openai/whisper-tiny)");
    QTest::newRow("empty cache") << false << QByteArray("(transcription: sphinx,");
}

void TestServiceWhisper::engineWhenNoneIsNamed() {
    QFETCH(bool, modelInCache);
    QFETCH(QByteArray, serving);
    ConfigFile config(R"({"whisper_model": "openai/whisper-tiny"})");
    // Without a cache of its own the service's is an empty one.
    ServiceProcess service({"--config", config.path()},
                           modelInCache ? hubOf(whisper_test::hubCache()) : QMap<QString, QString>{});
    QVERIFY2(service.start(), qPrintable(service.failure()));
    QVERIFY2(service.output().contains(serving), service.output().constData());
    // Nothing was asked of the hub for the empty cache: no download at start without a model named.
    QVERIFY(!service.output().contains("unavailable"));
    QCOMPARE(service.stop(SIGTERM), 0);
}

QTEST_GUILESS_MAIN(TestServiceWhisper)
#include "test_service_whisper.moc"
