#include "core/chats/ContextFile.h"

#include "core/util/Text.h"

#include <QFile>
#include <QFileInfo>

namespace lectaro::chats {

namespace {

// A text file needs no more bytes than this for its first 50000 characters: a character takes at
// most 4 bytes of UTF-8, and an invalid sequence gives one U+FFFD per at most 4 bytes.
constexpr qint64 kMaxTextBytes = 4 * kContextFileMaxChars + 8;
// Once this many UTF-16 units of finished text are in, the first 50000 characters are known.
constexpr qsizetype kEnoughUnits = 2 * kContextFileMaxChars + 2;

} // namespace

QString decodeText(const QByteArray& bytes) {
    documents::TextDecoder decoder;
    QString text = decoder.decode(bytes);
    text += decoder.finish();
    return util::leftCodePoints(text, kContextFileMaxChars);
}

documents::ReadOptions contextReadOptions() {
    documents::ReadOptions options;
    options.layout = documents::Layout::Lines;
    options.maxChars = kEnoughUnits;
    options.maxTextBytes = kMaxTextBytes;
    options.maxWordXmlBytes = kMaxDocumentXmlBytes;
    return options;
}

Extracted loadContextFile(const QString& path, const std::atomic<bool>* cancel) {
    const QFileInfo info(path);
    if (info.isDir())
        return Extracted::failure(QStringLiteral("%1 is a folder").arg(info.fileName()));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Extracted::failure(QStringLiteral("cannot open %1: %2").arg(info.fileName(), file.errorString()));
    if (file.size() == 0 && file.peek(1).isEmpty())
        return Extracted::failure(QStringLiteral("%1 is empty").arg(info.fileName()));

    QString text;
    const documents::SectionSink sink = [&text](std::vector<documents::Section> sections) {
        for (const documents::Section& section : sections)
            text += section.text;
        return true;
    };
    const documents::Format format = documents::formatOf(path);
    documents::ReadOutcome read;
    if (format == documents::Format::Text) {
        // Read from the file already open: a pipe hands over what was peeked at only once.
        read = documents::readText(file, info.fileName(), contextReadOptions(), sink, cancel);
    } else {
        file.close();
        read = documents::readFile(path, format, contextReadOptions(), sink, cancel);
    }
    if (!read.ok)
        return Extracted::failure(read.error);
    // Reading goes on well past the characters kept whenever there are more.
    Extracted result = Extracted::success(util::leftCodePoints(text, kContextFileMaxChars));
    result.truncated = util::codePointCount(text) > kContextFileMaxChars;
    return result;
}

} // namespace lectaro::chats
