#include "DocxFixture.h"

#include <QFile>

#include <cstring>
#include <list>

#include <zip.h>

namespace lectaro::test {

bool writeZip(const QString& path, const std::vector<std::pair<QString, QByteArray>>& members) {
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    std::list<QByteArray> keep; // libzip reads the buffers at zip_close
    for (const auto& [name, content] : members) {
        keep.push_back(content);
        zip_source_t* source = zip_source_buffer(archive, keep.back().constData(), keep.back().size(), 0);
        if (!source || zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

QByteArray documentXml(const QByteArray& body) {
    return QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                             "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                             "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" "
                             "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\">"
                             "<w:body>") +
           body + QByteArrayLiteral("</w:body></w:document>");
}

bool writeDocx(const QString& path, const QByteArray& body) {
    return writeZip(path, {{QStringLiteral("[Content_Types].xml"), QByteArrayLiteral("<Types/>")},
                           {QStringLiteral("word/document.xml"), documentXml(body)}});
}

namespace {

struct Blanks {
    zip_uint64_t total = 0;
    zip_uint64_t done = 0;
    QByteArray head;
    QByteArray filler;
    zip_error_t error{};
};

zip_int64_t produceBlanks(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* blanks = static_cast<Blanks*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        blanks->done = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        const zip_uint64_t n = std::min(length, blanks->total - blanks->done);
        auto* out = static_cast<char*>(data);
        for (zip_uint64_t i = 0; i < n; ++i) {
            const zip_uint64_t at = blanks->done + i;
            const auto headSize = static_cast<zip_uint64_t>(blanks->head.size());
            const auto fillerSize = static_cast<zip_uint64_t>(blanks->filler.size());
            out[i] = at < headSize ? blanks->head[static_cast<qsizetype>(at)]
                                   : blanks->filler[static_cast<qsizetype>((at - headSize) % fillerSize)];
        }
        blanks->done += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = blanks->total;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&blanks->error, data, length);
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
        return -1;
    }
}

} // namespace

bool writeInflatingDocx(const QString& path, qint64 bytes, const QByteArray& filler) {
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    Blanks blanks;
    blanks.total = static_cast<zip_uint64_t>(bytes);
    blanks.head = documentXml({}).replace("</w:body></w:document>", "<w:p><w:r><w:t>");
    blanks.filler = filler.isEmpty() ? QByteArray(" ") : filler;
    zip_source_t* source = zip_source_function(archive, produceBlanks, &blanks);
    const zip_int64_t index = source ? zip_file_add(archive, "word/document.xml", source, 0) : -1;
    if (index < 0) {
        zip_source_free(source);
        zip_discard(archive);
        return false;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    return zip_close(archive) == 0;
}

} // namespace lectaro::test
