/*
 * Checks the time-coded exports: SubRip and WebVTT cues, the JSON document, and the choice of
 * format from a file name. One small lecture, kLecture, feeds the subtitle, ffmpeg and JSON tests,
 * and kLectureSrt holds the cues it must give. The ffmpeg test writes both subtitle formats to
 * disk and compares what a separate parser reads back with that same text. Cue times count from
 * the first usable piece, not from the clock.
 */
#include "core/chats/ExportDocument.h"
#include "core/chats/TimedExport.h"
#include "core/util/Json.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace lectaro;
using storage::TranscriptPiece;

namespace {

// A short lecture: two pieces back to back, one that overlaps the next, one of unknown length.
const std::vector<TranscriptPiece> kLecture{
    {"2026-03-02T09:15:00.250000", 3.5, "Good morning, everyone."},
    {"2026-03-02T09:15:03.750000", 9.984, "Today: waves & <interference>, then A --> B."},
    {"2026-03-02T09:15:10", 4.25, "Line one\nline two"},
    {"2026-03-02T10:20:00", 0, "After the break."},
};

// Times count from the first piece at 09:15:00.250. The second piece would run until 13.484 s, but
// the third starts at 9.750 s, so its cue is cut there. The last has no length and nothing after
// it, so it gets 10 s: 01:04:59,750 to 01:05:09,750. The opening < becomes the look-alike U+2039,
// which is not the start of a tag.
const QString kLectureSrt = "1\n00:00:00,000 --> 00:00:03,500\nGood morning, everyone.\n\n"
                            "2\n00:00:03,500 --> 00:00:09,750\nToday: waves & \u2039interference>, then A --> B.\n\n"
                            "3\n00:00:09,750 --> 00:00:14,000\nLine one line two\n\n"
                            "4\n01:04:59,750 --> 01:05:09,750\nAfter the break.\n\n";

// Runs ffmpeg's own subtitle parser on the file and has it write the cues back as SubRip.
QString throughFfmpeg(const QString& path, QString* error) {
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-nostdin", "-v", "error", "-i", path, "-f", "srt", "-"});
    // False from waitForFinished covers a program that never started as well as one still running
    // after 30 s.
    if (!ffmpeg.waitForFinished(30000) || ffmpeg.exitCode() != 0) {
        *error = QString::fromUtf8(ffmpeg.readAllStandardError());
        return {};
    }
    return QString::fromUtf8(ffmpeg.readAllStandardOutput());
}

} // namespace

Q_DECLARE_METATYPE(std::vector<TranscriptPiece>)

class TestTimedExport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cueTimes_data() {
        QTest::addColumn<std::vector<TranscriptPiece>>("pieces");
        QTest::addColumn<QString>("srt");
        QTest::newRow("lecture") << kLecture << kLectureSrt;
        QTest::newRow("nothing heard") << std::vector<TranscriptPiece>{} << QString();
        // Neither the unreadable time nor the blank text takes a cue number, and zero is the start
        // of the first piece kept, 09:00:01.
        QTest::newRow("unusable pieces are left out")
            << std::vector<TranscriptPiece>{{"not a time", 2, "lost"},
                                            {"2026-03-02T09:00:00", 2, "  "},
                                            {"2026-03-02T09:00:01", 2, "kept"}}
            << QString("1\n00:00:00,000 --> 00:00:02,000\nkept\n\n");
        // The second piece claims to start 5 s before the first; its cue is moved to the first
        // one's end at 2 s and keeps its length of 1 s.
        QTest::newRow("clock set back never runs backwards")
            << std::vector<TranscriptPiece>{{"2026-03-02T09:00:10", 2, "first"}, {"2026-03-02T09:00:05", 1, "second"}}
            << QString("1\n00:00:00,000 --> 00:00:02,000\nfirst\n\n2\n00:00:02,000 --> 00:00:03,000\nsecond\n\n");
        // The first cue lasts until the next piece starts, 4.5 s later; the second has no
        // successor and gets 10 s, ending at 14.5 s.
        QTest::newRow("unknown length until the next piece")
            << std::vector<TranscriptPiece>{{"2026-03-02T09:00:00", 0, "a"}, {"2026-03-02T09:00:04.5", 0, "b"}}
            << QString("1\n00:00:00,000 --> 00:00:04,500\na\n\n2\n00:00:04,500 --> 00:00:14,500\nb\n\n");
    }
    void cueTimes() {
        QFETCH(std::vector<TranscriptPiece>, pieces);
        QFETCH(QString, srt);
        QCOMPARE(chats::srtDocument(pieces), srt);
    }

    // The same cues in WebVTT: no numbers, "." before the milliseconds, the text's markup characters escaped.
    void vttEscapesTheText() {
        QCOMPARE(chats::vttDocument(kLecture),
                 QString("WEBVTT\n\n00:00:00.000 --> 00:00:03.500\nGood morning, everyone.\n\n"
                         "00:00:03.500 --> 00:00:09.750\nToday: waves &amp; &lt;interference&gt;, then A --&gt; B.\n\n"
                         "00:00:09.750 --> 00:00:14.000\nLine one line two\n\n"
                         "01:04:59.750 --> 01:05:09.750\nAfter the break.\n\n"));
        // Without pieces the header still stands, whereas srtDocument gives an empty string.
        QCOMPARE(chats::vttDocument({}), QString("WEBVTT\n\n"));
    }

    // Both files load in a real player's subtitle parser with the same cues and text.
    void filesLoadInFfmpeg_data() {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("document");
        QTest::newRow("srt") << "lecture.srt" << chats::srtDocument(kLecture);
        QTest::newRow("vtt") << "lecture.vtt" << chats::vttDocument(kLecture);
        // The CR LF bytes are decoded here because the column holds a QString; the test encodes
        // them again, so the file gets the same bytes.
        QTest::newRow("srt, CR LF") << "lecture-crlf.srt"
                                    << QString::fromUtf8(chats::exportBytes(chats::srtDocument(kLecture), true));
    }
    void filesLoadInFfmpeg() {
        if (QStandardPaths::findExecutable("ffmpeg").isEmpty())
            QFAIL("ffmpeg is missing: run scripts/setup");
        QFETCH(QString, fileName);
        QFETCH(QString, document);
        QTemporaryDir dir;
        const QString path = dir.filePath(fileName);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(document.toUtf8());
        // Closing flushes QFile's buffer; ffmpeg, a separate process, could otherwise read a file
        // cut short.
        file.close();
        QString error;
        const QString parsed = throughFfmpeg(path, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Every cue with its times and its text as written; WebVTT's escaped text comes back as said.
        QString expected = kLectureSrt;
        // The SubRip file really contains U+2039, while for WebVTT the parser turns the escaped
        // character back into a plain <.
        if (fileName.endsWith(".vtt"))
            expected.replace(QChar(0x2039), QLatin1Char('<'));
        QCOMPARE(parsed, expected);
    }

    void jsonHoldsTranscriptAndQuestions() {
        const QString doc = chats::jsonDocument(
            "Physics \"3\"", kLecture,
            {{"What is a wave?", "A travelling disturbance.", {}},
             {"Why?", "Because.",
              util::JsonObject{{"total", 2.4}, {"stages", util::JsonObject{{"transcribe", 0.8}}}}}});
        const std::optional<util::Json> json = util::Json::parse(doc.toUtf8());
        QVERIFY(json);
        QCOMPARE((*json)[u"chat"].toString(), QString("Physics \"3\""));
        const util::JsonArray& transcript = (*json)[u"transcript"].array();
        QCOMPARE(transcript.size(), std::size_t(4));
        QCOMPARE(transcript[1][u"start"].toString(), QString("2026-03-02T09:15:03.750Z"));
        // The offset is 03.750 minus 00.250; the seconds below keep the recorded 9.984 although
        // the subtitle cue was cut to 6.25 s.
        QCOMPARE(transcript[1][u"offset"].toDouble(), 3.5);
        QCOMPARE(transcript[1][u"seconds"].toDouble(), 9.984);
        QCOMPARE(transcript[2][u"text"].toString(), QString("Line one line two"));
        // 1 h 4 min 59.75 s is 3600 + 240 + 59.75 = 3899.75.
        QCOMPARE(transcript[3][u"offset"].toDouble(), 3899.75);
        const util::JsonArray& questions = (*json)[u"questions"].array();
        QCOMPARE(questions.size(), std::size_t(2));
        QCOMPARE(questions[0][u"answer"].toString(), QString("A travelling disturbance."));
        // A pair without latency gets no such key, rather than an empty object.
        QVERIFY(!questions[0].contains(u"latency"));
        QCOMPARE(questions[1][u"latency"][u"total"].toDouble(), 2.4);
        QVERIFY(doc.isSimpleText()); // ASCII with \u escapes, as all of the program's JSON
    }

    void formatFollowsTheFileName_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("format");
        QTest::newRow("md") << "/x/a.md" << int(chats::ExportFormat::Markdown);
        QTest::newRow("no ending") << "/x/notes" << int(chats::ExportFormat::Markdown);
        QTest::newRow("txt") << "/x/a.TXT" << int(chats::ExportFormat::Text);
        QTest::newRow("srt") << "/x/a.Srt" << int(chats::ExportFormat::Srt);
        QTest::newRow("vtt") << "/x/a.vtt" << int(chats::ExportFormat::Vtt);
        QTest::newRow("json") << "/x/a.json" << int(chats::ExportFormat::Json);
        // Only the last ending counts; neither the folder name nor the inner .srt does.
        QTest::newRow("srt folder, md file") << "/x/srt/a.srt.md" << int(chats::ExportFormat::Markdown);
    }
    void formatFollowsTheFileName() {
        QFETCH(QString, path);
        QFETCH(int, format);
        QCOMPARE(int(chats::exportFormatForPath(path)), format);
        QCOMPARE(chats::suffixForFilter("WebVTT (*.vtt)"), QString("vtt"));
        // An ending that is no export format gives an empty suffix.
        QCOMPARE(chats::suffixForFilter("Anything (*.exe)"), QString());
    }
};

QTEST_APPLESS_MAIN(TestTimedExport)
#include "test_timed_export.moc"
