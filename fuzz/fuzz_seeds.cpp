// Writes the fuzzers' starting corpora: fuzz_seeds <folder> makes <folder>/{text,docx,pdf}/.
#include "DocxFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

using namespace lectaro;

namespace {

bool write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QDir root(QString::fromLocal8Bit(argv[1]));
    for (const char* sub : {"text", "docx", "pdf"})
        root.mkpath(QLatin1String(sub));
    bool ok = write(root.filePath(QStringLiteral("text/latin1")), "caf\xe9 na\xefve\r\nline\rend") &&
              write(root.filePath(QStringLiteral("text/utf8")), "\xef\xbb\xbf\xf0\x9f\x98\x80 notes\n\xe2\x82");
    const QList<QByteArray> bodies = {
        "<w:p><w:r><w:t>Title</w:t></w:r></w:p><w:p/><w:p><w:r><w:t>Body line</w:t></w:r></w:p>",
        "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>",
        "<w:p><w:r><w:t>A</w:t></w:r><w:r><wps:txbx><w:txbxContent><w:p><w:r><w:t>B</w:t></w:r></w:p>"
        "</w:txbxContent></wps:txbx></w:r></w:p>",
        "<w:p><w:r><w:t>x &amp; y</w:t><w:tab/><w:br/></w:r></w:p>"};
    int n = 0;
    for (const QByteArray& body : bodies)
        ok = test::writeDocx(root.filePath(QStringLiteral("docx/seed%1.docx").arg(n++)), body) && ok;
    const QString page = root.filePath(QStringLiteral("page.txt"));
    ok = write(page, "%%MediaBox 0 0 595 842\n%%Font F1 Helvetica\n"
                     "BT /F1 12 Tf 72 760 Td (Hello page one) Tj 0 -16 Td (second line) Tj ET\n") &&
         ok;
    ok = QProcess::execute(QStringLiteral("mutool"),
                           {QStringLiteral("create"), QStringLiteral("-o"),
                            root.filePath(QStringLiteral("pdf/two-pages.pdf")), page, page}) == 0 &&
         ok;
    QFile::remove(page);
    return ok ? 0 : 1;
}
