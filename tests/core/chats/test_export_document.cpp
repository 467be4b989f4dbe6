/*
 * Checks the text exportDocument builds from a transcript, an answer log and question pairs, the
 * bytes exportBytes makes of it, and how writeFileAtomically puts bytes on disk. The document rows
 * compare whole strings, so a changed heading or blank line fails them. The writing tests share
 * one temporary folder but use different names in it, which keeps them independent of order. From
 * the writer an empty optional means success and a value is the error message.
 */
#include "core/chats/ExportDocument.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace lectaro;
using storage::QaPair;

// QTest's data table looks a column's type up as a meta type, so the vector is declared before
// addColumn and QFETCH name it.
Q_DECLARE_METATYPE(std::vector<QaPair>)

namespace {

// A file that cannot be opened reads as empty, which still fails the comparisons below because
// they expect content.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestExportDocument : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    void document_data() {
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<QString>("answers");
        QTest::addColumn<std::vector<QaPair>>("pairs");
        QTest::addColumn<QString>("expected");
        QTest::newRow("log only: questions and notices")
            << QString() << QStringLiteral("\nQ: hello?\n(no question detected)\n\n") << std::vector<QaPair>{}
            << QStringLiteral("# Q&A Session Export\n\n## Answers\n\nQ: hello?\n(no question detected)\n");
        QTest::newRow("pairs win over the log, example kept")
            << QStringLiteral("  live words \n") << QStringLiteral("A: shown")
            << std::vector<QaPair>{{"q1?", "a1 [EXAMPLE] x = 1"}, {"q2?", "a2"}}
            << QStringLiteral("# Q&A Session Export\n\n## Live Transcript\n\nlive words\n\n"
                              "## Questions & Answers\n\n"
                              "### Q1: q1?\n\n**A:** a1 [EXAMPLE] x = 1\n\n---\n\n"
                              "### Q2: q2?\n\n**A:** a2\n\n---\n\n");
        QTest::newRow("after Clear the pairs remain")
            << QString() << QString() << std::vector<QaPair>{{"q?", "a"}}
            << QStringLiteral("# Q&A Session Export\n\n## Questions & Answers\n\n### Q1: q?\n\n**A:** a\n\n---\n\n");
        // An answer log of nothing but white space counts as empty and gets no Answers heading.
        QTest::newRow("transcript only") << QStringLiteral("words") << QStringLiteral(" \n ") << std::vector<QaPair>{}
                                         << QStringLiteral("# Q&A Session Export\n\n## Live Transcript\n\nwords\n\n");
    }
    void document() {
        QFETCH(QString, transcript);
        QFETCH(QString, answers);
        QFETCH(std::vector<QaPair>, pairs);
        QFETCH(QString, expected);
        QCOMPARE(chats::exportDocument(transcript, answers, pairs), expected);
    }

    void platformLineEnds() {
        const QString doc = chats::exportDocument(QStringLiteral("é"), {}, {});
        QCOMPARE(chats::exportBytes(doc, false),
                 QByteArray("# Q&A Session Export\n\n## Live Transcript\n\n\xc3\xa9\n\n"));
        // Line ends change only at this step: with true each LF becomes CR LF, while é stays the
        // two UTF-8 bytes C3 A9 either way.
        QCOMPARE(chats::exportBytes(doc, true),
                 QByteArray("# Q&A Session Export\r\n\r\n## Live Transcript\r\n\r\n\xc3\xa9\r\n\r\n"));
    }

    void writeReplacesTheFile() {
        const QString path = m_dir.filePath(QStringLiteral("out.md"));
        QVERIFY(!chats::writeFileAtomically(path, "old").has_value());
        QVERIFY(!chats::writeFileAtomically(path, "new content").has_value());
        QCOMPARE(readAll(path), QByteArray("new content"));
    }

    void unwritablePlacesGiveAnError() {
        QVERIFY(chats::writeFileAtomically(m_dir.filePath(QStringLiteral("no/such/folder/out.md")), "x").has_value());
        // A folder already standing at the target name makes the replacement impossible, even
        // though its parent is writable.
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("taken.md")));
        const std::optional<QString> error =
            chats::writeFileAtomically(m_dir.filePath(QStringLiteral("taken.md")), "x");
        QVERIFY(error.has_value());
        QVERIFY(!error->isEmpty());
    }

    void failedWriteKeepsTheExistingFile() {
        // A child process whose file-size limit makes the write fail for real, as a full disk does.
        const QString path = m_dir.filePath(QStringLiteral("keep.md"));
        QVERIFY(!chats::writeFileAtomically(path, "the student's earlier export").has_value());
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Exceeding the limit raises SIGXFSZ, which by default kills the process; ignored, the
            // write returns an error that can be reported.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = 16;
            setrlimit(RLIMIT_FSIZE, &limit);
            const std::optional<QString> error = chats::writeFileAtomically(path, QByteArray(64 * 1024, 'x'));
            // _exit skips destructors, so the child does not delete the temporary folder the
            // parent goes on to check.
            _exit(error.has_value() ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0); // the failure was reported
        QCOMPARE(readAll(path), QByteArray("the student's earlier export"));
        // The pattern would also match a temporary file named after the target, so a count of one
        // means none was left behind.
        QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral("keep.md*")}, QDir::Files | QDir::Hidden).size(), 1);
    }
};

QTEST_APPLESS_MAIN(TestExportDocument)
#include "test_export_document.moc"
