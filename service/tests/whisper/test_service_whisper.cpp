// The whisper engine in the real service, on openai/whisper-tiny from the hub's cache: speech of
// several languages, a stream's final text, lecture terms spelt as the lecture's text spells them,
// music and silence under a long lecture text, a model that cannot be used, and which engine
// serves when none is named.
#include "ServiceProcess.h"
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

#include <QTcpSocket>

#include <memory>

using lectaro::svctest::ConfigFile;
using lectaro::svctest::ServiceProcess;
using lectaro::svctest::speechWav;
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

// 16 kHz mono 16-bit WAV around the samples.
QByteArray wavOf(const QByteArray& pcm) {
    auto le = [](quint32 v, int bytes) {
        QByteArray out;
        for (int i = 0; i < bytes; ++i)
            out += char((v >> (8 * i)) & 0xff);
        return out;
    };
    return "RIFF" + le(36 + pcm.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) +
           le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(pcm.size(), 4) + pcm;
}

QByteArray pcmOf(const QByteArray& wav) {
    const qsizetype data = wav.indexOf("data", 12);
    return data < 0 ? QByteArray() : wav.mid(data + 8);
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
    void oneTranscriptionPerUser();
    void languageTheModelLacks_data();
    void languageTheModelLacks();
    void damagedModelFallsBackToSphinx();
    void engineWhenNoneIsNamed_data();
    void engineWhenNoneIsNamed();

private:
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
