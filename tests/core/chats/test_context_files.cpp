#include "DocxFixture.h"
#include "core/chats/ContextFile.h"
#include "core/chats/ContextFileLoader.h"
#include "core/util/Text.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace lectaro;
using chats::Extracted;

namespace {

// A PDF made by mutool from page descriptions (one content stream per page, Helvetica as F1).
bool makePdf(const QString& dir, const QString& out, const QStringList& pages) {
    QStringList args{QStringLiteral("create"), QStringLiteral("-o"), out};
    int n = 0;
    for (const QString& content : pages) {
        const QString pagePath = QStringLiteral("%1/page%2.txt").arg(dir).arg(n++);
        QFile page(pagePath);
        if (!page.open(QIODevice::WriteOnly))
            return false;
        page.write("%%MediaBox 0 0 595 842\n%%Font F1 Helvetica\n");
        page.write(content.toLatin1());
        page.close();
        args << pagePath;
    }
    return QProcess::execute(QStringLiteral("mutool"), args) == 0;
}

QString textLines(const QStringList& lines) {
    QString content = QStringLiteral("BT /F1 12 Tf 72 760 Td ");
    for (const QString& line : lines)
        content += QStringLiteral("(%1) Tj 0 -16 Td ").arg(line);
    return content + QStringLiteral("ET\n");
}

QString writeBytes(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return {};
    return path;
}

} // namespace

class TestContextFiles : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    // ---- Text ------------------------------------------------------------------------------------

    void textDecoding_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("utf-8") << QByteArray("caf\xc3\xa9 \xf0\x9f\x98\x80") << QStringLiteral("café 😀");
        QTest::newRow("latin-1 byte per replacement")
            << QByteArray("caf\xe9 na\xefve") << QStringLiteral("caf\uFFFD na\uFFFDve");
        QTest::newRow("line ends") << QByteArray("a\r\nb\rc\nd\r\r\n") << QStringLiteral("a\nb\nc\nd\n\n");
        QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbfnotes") << QStringLiteral("notes");
        QTest::newRow("truncated sequence at the end") << QByteArray("ok\xe2\x82") << QStringLiteral("ok\uFFFD");
        QTest::newRow("surrogate and overlong forms") << QByteArray("\xed\xa0\x80|\xc0\xaf|\xf4\x90")
                                                      << QStringLiteral("\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD|\uFFFD\uFFFD");
    }
    void textDecoding() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        QCOMPARE(chats::decodeText(bytes), expected);
        const QString path = writeBytes(m_dir, QStringLiteral("t.txt"), bytes);
        const Extracted loaded = chats::loadContextFile(path);
        QVERIFY(loaded.ok);
        QCOMPARE(loaded.text, expected);
    }

    void longTextIsCutToFiftyThousandCharacters() {
        // Characters outside the BMP count once; the file is far longer than what is kept.
        QByteArray bytes;
        for (int i = 0; i < 70000; ++i)
            bytes += "\xf0\x9f\x98\x80";
        const Extracted loaded = chats::loadContextFile(writeBytes(m_dir, QStringLiteral("big.md"), bytes));
        QVERIFY(loaded.ok);
        QCOMPARE(util::codePointCount(loaded.text), chats::kContextFileMaxChars);
        QCOMPARE(loaded.text.size(), 2 * chats::kContextFileMaxChars);
        // Line ends read as LF before the cut.
        const Extracted crlf =
            chats::loadContextFile(writeBytes(m_dir, QStringLiteral("lines.txt"), QByteArray(60000, 'x') + "\r\n"));
        QCOMPARE(crlf.text, QString(50000, QLatin1Char('x')));
    }

    // ---- Word --------------------------------------------------------------------------------------

    void docxParagraphs_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("title, empty paragraph, body")
            << QByteArray("<w:p><w:r><w:t>Title</w:t></w:r></w:p><w:p/><w:p><w:r><w:t>Body line</w:t></w:r></w:p>")
            << QStringLiteral("Title\nBody line");
        QTest::newRow("runs join, tabs and breaks give nothing")
            << QByteArray("<w:p><w:r><w:t>Hel</w:t><w:tab/><w:t xml:space=\"preserve\">lo </w:t><w:br/>"
                          "<w:t></w:t><w:t>world &amp; co</w:t></w:r></w:p>")
            << QStringLiteral("Hello world & co");
        QTest::newRow("tables at depth") << QByteArray(
                                                "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell 1</w:t></w:r></w:p></w:tc>"
                                                "<w:tc><w:p><w:r><w:t>cell 2</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
                                                "<w:p><w:r><w:t>after</w:t></w:r></w:p>")
                                         << QStringLiteral("cell 1\ncell 2\nafter");
        QTest::newRow("nested paragraph counts twice")
            << QByteArray("<w:p><w:r><w:t>A</w:t></w:r><w:r><wps:txbx><w:txbxContent><w:p><w:r><w:t>B</w:t></w:r>"
                          "</w:p></w:txbxContent></wps:txbx></w:r><w:r><w:t>C</w:t></w:r></w:p>")
            << QStringLiteral("ABC\nB");
        QTest::newRow("namespace, not prefix, decides")
            << QByteArray("<x:p xmlns:x=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><x:r>"
                          "<x:t>prefixed</x:t><m:t>math</m:t></x:r></x:p><p><t>no namespace</t></p>")
            << QStringLiteral("prefixed");
        QTest::newRow("no paragraphs") << QByteArray("<w:sectPr/>") << QString();
    }
    void docxParagraphs() {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        const QString path = m_dir.filePath(QStringLiteral("doc.docx"));
        QVERIFY(test::writeDocx(path, body));
        const Extracted loaded = chats::loadContextFile(path);
        QVERIFY2(loaded.ok, qPrintable(loaded.error));
        QCOMPARE(loaded.text, expected);
    }

    void docxOnlyReadsTheDocumentMember() {
        // Headers and footers live in other members and are not read; an upper-case ending still is Word.
        const QString path = m_dir.filePath(QStringLiteral("REPORT.DOCX"));
        QVERIFY(test::writeZip(
            path, {{QStringLiteral("word/header1.xml"), test::documentXml("<w:p><w:r><w:t>header"
                                                                          "</w:t></w:r></w:p>")},
                   {QStringLiteral("word/document.xml"), test::documentXml("<w:p><w:r><w:t>main</w:t></w:r></w:p>")}}));
        QCOMPARE(chats::loadContextFile(path).text, QStringLiteral("main"));
    }

    void docxLongDocumentIsCut() {
        QByteArray body;
        for (int i = 0; i < 20000; ++i)
            body += "<w:p><w:r><w:t>paragraph " + QByteArray::number(i) + "</w:t></w:r></w:p>";
        const QString path = m_dir.filePath(QStringLiteral("long.docx"));
        QVERIFY(test::writeDocx(path, body));
        const Extracted loaded = chats::loadContextFile(path);
        QVERIFY(loaded.ok);
        QCOMPARE(loaded.text.size(), chats::kContextFileMaxChars);
        QVERIFY(loaded.text.startsWith(QStringLiteral("paragraph 0\nparagraph 1\n")));
        QVERIFY(loaded.truncated); // and says so
    }

    // A load says whether the file held more than it kept; a file of exactly the limit is whole.
    void textCutIsReported_data() {
        QTest::addColumn<int>("characters");
        QTest::addColumn<bool>("truncated");
        QTest::newRow("short") << 1200 << false;
        QTest::newRow("exactly the limit") << int(chats::kContextFileMaxChars) << false;
        QTest::newRow("one more") << int(chats::kContextFileMaxChars) + 1 << true;
        QTest::newRow("60000") << 60000 << true;
        QTest::newRow("far more than is read") << 400000 << true;
    }
    void textCutIsReported() {
        QFETCH(int, characters);
        QFETCH(bool, truncated);
        // Two-byte characters, so that bytes and characters differ.
        const QString path = writeBytes(m_dir, QStringLiteral("cut.txt"), QString(characters, QChar(0x00E9)).toUtf8());
        const Extracted loaded = chats::loadContextFile(path);
        QVERIFY(loaded.ok);
        QCOMPARE(loaded.text.size(), std::min<qsizetype>(characters, chats::kContextFileMaxChars));
        QCOMPARE(loaded.truncated, truncated);
    }

    // ---- PDF ---------------------------------------------------------------------------------------

    void pdfPagesJoined() {
        const QString path = m_dir.filePath(QStringLiteral("Slides.PDF"));
        QVERIFY(makePdf(m_dir.path(), path,
                        {textLines({QStringLiteral("Hello page one"), QStringLiteral("second line")}),
                         textLines({QStringLiteral("Page two")})}));
        const Extracted loaded = chats::loadContextFile(path);
        QVERIFY2(loaded.ok, qPrintable(loaded.error));
        QCOMPARE(loaded.text, QStringLiteral("Hello page one\nsecond line\n\nPage two\n"));
    }

    // ---- Bad files ---------------------------------------------------------------------------------

    void badFiles_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("errorPart");
        QTest::newRow("docx that is not a ZIP") << QStringLiteral("plain.docx") << QStringLiteral("not a ZIP");
        QTest::newRow("ZIP without word/document.xml")
            << QStringLiteral("nodoc.docx") << QStringLiteral("word/document.xml is missing");
        QTest::newRow("malformed XML") << QStringLiteral("broken.docx") << QStringLiteral("malformed");
        QTest::newRow("XML that ends early") << QStringLiteral("short.docx") << QStringLiteral("ends too early");
        QTest::newRow("decompression bomb: one huge text run")
            << QStringLiteral("bomb.docx") << QStringLiteral("single piece larger than 8 MB");
        QTest::newRow("decompression bomb: endless empty paragraphs")
            << QStringLiteral("bomb2.docx") << QStringLiteral("larger than 64 MB when unpacked");
        QTest::newRow("damaged PDF") << QStringLiteral("damaged.pdf") << QStringLiteral("cannot open the PDF");
        QTest::newRow("encrypted PDF") << QStringLiteral("locked.pdf") << QStringLiteral("password");
        QTest::newRow("empty file") << QStringLiteral("empty.txt") << QStringLiteral("empty.txt is empty");
        QTest::newRow("empty docx") << QStringLiteral("empty.docx") << QStringLiteral("is empty");
        QTest::newRow("folder") << QStringLiteral("folder.pdf") << QStringLiteral("is a folder");
        QTest::newRow("missing file") << QStringLiteral("missing.txt") << QStringLiteral("cannot open missing.txt");
        QTest::newRow("no read permission") << QStringLiteral("secret.txt") << QStringLiteral("cannot open secret.txt");
    }
    void badFiles() {
        QFETCH(QString, name);
        QFETCH(QString, errorPart);
        const QString path = m_dir.filePath(name);
        QFile::remove(path);
        if (name == QLatin1String("plain.docx") || name == QLatin1String("damaged.pdf")) {
            QVERIFY(!writeBytes(m_dir, name, "just some text, not an archive %PDF-1.7 xref").isEmpty());
        } else if (name == QLatin1String("nodoc.docx")) {
            QVERIFY(test::writeZip(path, {{QStringLiteral("word/styles.xml"), "<styles/>"}}));
        } else if (name == QLatin1String("broken.docx")) {
            QVERIFY(test::writeZip(path, {{QStringLiteral("word/document.xml"),
                                           test::documentXml("<w:p><w:r><w:t>x</w:r></w:t></w:p>")}}));
        } else if (name == QLatin1String("short.docx")) {
            QVERIFY(test::writeZip(path, {{QStringLiteral("word/document.xml"),
                                           test::documentXml("<w:p><w:r><w:t>x</w:t></w:r></w:p>").left(150)}}));
        } else if (name == QLatin1String("bomb.docx")) {
            QVERIFY(test::writeInflatingDocx(path, 64 * 1024 * 1024));
            QVERIFY(QFileInfo(path).size() < 1024 * 1024);
        } else if (name == QLatin1String("bomb2.docx")) {
            QVERIFY(test::writeInflatingDocx(path, chats::kMaxDocumentXmlBytes + 1024 * 1024,
                                             "</w:t></w:r></w:p><w:p><w:r><w:t>"));
            QVERIFY(QFileInfo(path).size() < 2 * 1024 * 1024);
        } else if (name == QLatin1String("locked.pdf")) {
            const QString plain = m_dir.filePath(QStringLiteral("plain.pdf"));
            QVERIFY(makePdf(m_dir.path(), plain, {textLines({QStringLiteral("secret")})}));
            QCOMPARE(QProcess::execute(QStringLiteral("mutool"),
                                       {QStringLiteral("clean"), QStringLiteral("-E"), QStringLiteral("aes-128"),
                                        QStringLiteral("-U"), QStringLiteral("user"), QStringLiteral("-O"),
                                        QStringLiteral("owner"), plain, path}),
                     0);
        } else if (name.startsWith(QLatin1String("empty"))) {
            QVERIFY(!writeBytes(m_dir, name, {}).isNull());
        } else if (name == QLatin1String("folder.pdf")) {
            QVERIFY(QDir(m_dir.path()).mkpath(name));
        } else if (name == QLatin1String("secret.txt")) {
            if (geteuid() == 0)
                QSKIP("root reads files without read permission");
            QVERIFY(!writeBytes(m_dir, name, "private").isEmpty());
            QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
        }
        const Extracted loaded = chats::loadContextFile(path);
        QVERIFY(!loaded.ok);
        QVERIFY2(loaded.error.contains(errorPart), qPrintable(loaded.error));
        QVERIFY(loaded.text.isEmpty());
    }

    // Paragraphs nested in paragraphs (text boxes) each hold the text inside them: a document nested
    // absurdly deep is refused before that text is copied into every level.
    void deeplyNestedDocx_data() {
        QTest::addColumn<int>("depth");
        QTest::addColumn<int>("characters");    // of the innermost text
        QTest::addColumn<QString>("errorPart"); // empty: read
        QTest::newRow("text boxes three deep") << 3 << 2000 << QString();
        // Copied into every level, the text would take 200 MB.
        QTest::newRow("5000 paragraphs deep") << 5000 << 20000 << QStringLiteral("nested more than 512 levels deep");
    }
    void deeplyNestedDocx() {
        QFETCH(int, depth);
        QFETCH(int, characters);
        QFETCH(QString, errorPart);
        const QByteArray text(characters, 'x');
        const QByteArray body = QByteArray("<w:p>").repeated(depth) + "<w:r><w:t>" + text + "</w:t></w:r>" +
                                QByteArray("</w:p>").repeated(depth);
        const QString path = m_dir.filePath(QStringLiteral("nested.docx"));
        QVERIFY(test::writeDocx(path, body));
        const Extracted loaded = chats::loadContextFile(path);
        if (errorPart.isEmpty()) {
            QVERIFY2(loaded.ok, qPrintable(loaded.error));
            QCOMPARE(loaded.text, QStringList(depth, QString::fromLatin1(text)).join(QLatin1Char('\n')));
        } else {
            QVERIFY(!loaded.ok);
            QVERIFY2(loaded.error.contains(errorPart), qPrintable(loaded.error));
        }
    }

    // ---- Off the UI thread ---------------------------------------------------------------------------

    void loaderRunsOneReadAtATimeAndPostsTheResult() {
        // A FIFO blocks the reader until the test writes: the calling thread keeps running meanwhile.
        const QString fifo = m_dir.filePath(QStringLiteral("slow.txt"));
        QVERIFY(mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        QObject receiver;
        const auto guard = util::PostGuard::create(&receiver);
        chats::ContextFileLoader loader;
        std::optional<Extracted> got;
        QVERIFY(loader.start(fifo, guard, [&got](Extracted r) { got = std::move(r); }));
        QVERIFY(loader.isBusy());
        QVERIFY(!loader.start(fifo, guard, [](Extracted) { QFAIL("a second read must not start"); }));
        QFile writer(fifo);
        QVERIFY(writer.open(QIODevice::WriteOnly));
        writer.write("notes\r\nfrom the pipe");
        writer.close();
        QTRY_VERIFY(got.has_value());
        QVERIFY(got->ok);
        QCOMPARE(got->text, QStringLiteral("notes\nfrom the pipe"));
        QVERIFY(!loader.isBusy());
    }
};

QTEST_GUILESS_MAIN(TestContextFiles)
#include "test_context_files.moc"
