/*
 * Builds a small PDF in memory and writes it out in one go: numbered objects, a cross-reference
 * table of their byte offsets, and a trailer that points at the catalog and the table. Object
 * numbers follow from the order of the calls to object(), so the references written as text hold
 * only while that order stays.
 */
#include "PdfFixture.h"

#include <QFile>

#include <vector>

namespace lectaro::test {

namespace {

QByteArray pdfString(const QString& text) {
    QByteArray out = text.toLatin1();
    // Backslashes go first; done later, this step would double the ones added before parentheses.
    // a(b) becomes (a\(b\)).
    out.replace('\\', "\\\\").replace('(', "\\(").replace(')', "\\)");
    return '(' + out + ')';
}

} // namespace

bool writeTextPdf(const QString& path, const QList<QStringList>& pages) {
    QByteArray pdf = "%PDF-1.4\n";
    std::vector<qsizetype> offsets;
    auto object = [&](const QByteArray& body) {
        offsets.push_back(pdf.size());
        pdf += QByteArray::number(static_cast<qsizetype>(offsets.size())) + " 0 obj\n" + body + "\nendobj\n";
    };
    const qsizetype count = pages.size();
    // 1: catalog, 2: page tree, 3: font, then a page and its content for each page.
    QByteArray kids;
    // Page i is object 4 + 2i and its content 5 + 2i, so i = 26 gives 56 and 57.
    for (qsizetype i = 0; i < count; ++i)
        kids += QByteArray::number(4 + 2 * i) + " 0 R ";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(count) + " >>");
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    for (qsizetype i = 0; i < count; ++i) {
        QByteArray content = "BT /F1 11 Tf 14 TL 60 740 Td\n";
        for (const QString& line : pages[i])
            content += pdfString(line) + " Tj T*\n";
        content += "ET";
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
               "/Contents " +
               QByteArray::number(5 + 2 * i) + " 0 R >>");
        object("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(static_cast<qsizetype>(offsets.size()) + 1) + "\n0000000000 65535 f \n";
    // The format wants entries of exactly 20 bytes, line end included; hence the ten padded digits
    // and the space before the newline.
    for (qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(static_cast<qsizetype>(offsets.size()) + 1) +
           " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    QFile file(path);
    // The flush pushes buffered bytes out, so a failure at that point also returns false.
    return file.open(QIODevice::WriteOnly) && file.write(pdf) == pdf.size() && file.flush();
}

} // namespace lectaro::test
