// Time and memory of reading context files: a 300-page text PDF and a 5 MB .docx.
#include "DocxFixture.h"
#include "core/chats/ContextFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

using namespace lectaro;

namespace {

// Resident memory and its peak, in kB, from /proc/self/status.
long statusKb(const char* key) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // The key carries its colon, as in "VmRSS:". From a line such as "VmRSS:   51200 kB" the rest
    // is trimmed to "51200 kB" and its first word gives 51200. A key that is not found ends in -1,
    // like a file that cannot be opened.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(static_cast<qsizetype>(qstrlen(key))).trimmed().split(' ').value(0).toLong();
    return -1;
}

void resetPeak() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 makes the kernel set the peak resident size (VmHWM) back to the current one. If
    // the file cannot be opened, the old peak stays.
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

QString words(QRandomGenerator& random, int count) {
    static const char* vocabulary[] = {"lecture", "entropy", "theorem", "protein", "market", "velocity", "signal",
                                       "matrix",  "history", "cell",    "energy",  "proof",  "quantum",  "river",
                                       "syntax",  "balance", "neuron",  "orbit",   "tensor", "climate"};
    QString text;
    for (int i = 0; i < count; ++i) {
        if (i)
            text += QLatin1Char(' ');
        text += QLatin1String(vocabulary[random.bounded(20)]);
        text += QString::number(random.bounded(1000));
    }
    return text;
}

void measure(const char* what, const QString& path) {
    resetPeak();
    // Read after the reset and before the load, so that the peak minus this value belongs to this
    // one file and not to an earlier, larger one.
    const long before = statusKb("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    const chats::Extracted result = chats::loadContextFile(path);
    const qint64 ms = timer.elapsed();
    const long peak = statusKb("VmHWM:");
    std::printf("%-28s %8.1f MB file  %6lld ms  %s  %lld chars  memory growth %.1f MB\n", what,
                QFileInfo(path).size() / 1048576.0, static_cast<long long>(ms), result.ok ? "ok" : "FAILED",
                static_cast<long long>(result.text.size()), (peak - before) / 1024.0);
    if (!result.ok)
        std::printf("  error: %s\n", qPrintable(result.error));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // The fixed seed gives the same words, and so the same input files, on each run.
    QRandomGenerator random(42);

    // 300 pages of 45 lines each.
    QStringList args{QStringLiteral("create"), QStringLiteral("-o"), dir.filePath(QStringLiteral("reader.pdf"))};
    for (int page = 0; page < 300; ++page) {
        const QString pagePath = dir.filePath(QStringLiteral("p%1.txt").arg(page));
        QFile f(pagePath);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        // The first baseline is at y = 800 and each line moves down 16, so the 45th stands at 800
        // - 44 * 16 = 96, still on the page. The words hold only letters, digits and spaces, so
        // nothing needs escaping between the parentheses.
        f.write("%%MediaBox 0 0 595 842\n%%Font F1 Helvetica\nBT /F1 10 Tf 50 800 Td\n");
        for (int line = 0; line < 45; ++line)
            f.write("(" + words(random, 12).toLatin1() + ") Tj 0 -16 Td\n");
        f.write("ET\n");
        args << pagePath;
    }
    // Waits for the tool to end. A tool that cannot be started gives a negative result, so that
    // case stops here too.
    if (QProcess::execute(QStringLiteral("mutool"), args) != 0)
        return 1;
    measure("300-page text PDF", dir.filePath(QStringLiteral("reader.pdf")));

    // Paragraphs of varied words until the archive is about 5 MB.
    QByteArray body;
    while (body.size() < 28 * 1024 * 1024)
        body += "<w:p><w:pPr><w:jc w:val=\"both\"/></w:pPr><w:r><w:rPr><w:lang w:val=\"en-GB\"/></w:rPr><w:t>" +
                words(random, 40).toLatin1() + "</w:t></w:r></w:p>";
    const QString docx = dir.filePath(QStringLiteral("course.docx"));
    if (!test::writeDocx(docx, body))
        return 1;
    // Gives the 28 MB of XML back before the measurement, so it is not held while the document is
    // read.
    body.clear();
    body.squeeze();
    measure("5 MB .docx", docx);

    // The decompression limit: a member that inflates past it is refused in bounded time and memory.
    const QString bomb = dir.filePath(QStringLiteral("bomb.docx"));
    if (test::writeInflatingDocx(bomb, 1024LL * 1024 * 1024))
        measure("ZIP bomb: 1 GB text run", bomb);
    // The string closes one paragraph and opens the next, in contrast to the single long run of
    // text above.
    if (test::writeInflatingDocx(bomb, 1024LL * 1024 * 1024, "</w:t></w:r></w:p><w:p><w:r><w:t>"))
        measure("ZIP bomb: 1 GB of paragraphs", bomb);
    return 0;
}
