#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <limits>
#include <vector>

class QIODevice;

namespace lectaro::documents {

// A stretch of a document with one place: a PDF page ("page 12"), the text under a heading, a text
// file's lines from "line 120" on, or no place ("").
struct Section {
    QString place;
    QString text;
};

enum class Format { Text, Word, Pdf };

// By the path's ending, without regard to case: .docx, .pdf, anything else as text.
Format formatOf(const QString& path);

// How the text of Word and PDF documents is laid out; text files read the same in both.
enum class Layout {
    // As written: a PDF's lines each ended by "\n" and its pages separated by "\n"; a Word document's
    // non-empty paragraphs separated by "\n", a paragraph inside another (a text box) again on its own.
    Lines,
    // In paragraphs for passages: a PDF's text blocks with their lines joined by spaces, a Word
    // document's paragraphs trimmed (inner ones only within their outer one); each ends in "\n\n".
    Paragraphs,
};

// The XML reader holds one piece (a text run, a tag) whole until it ends; a piece larger than this
// is refused, so memory stays bounded whatever the archive inflates to.
inline constexpr qint64 kMaxXmlPieceBytes = 8LL * 1024 * 1024;

inline constexpr qint64 kNoLimit = std::numeric_limits<qint64>::max();

struct ReadOptions {
    Layout layout = Layout::Lines;
    // A PDF or Word document is read no further than the page or paragraph that brings its text to
    // this many UTF-16 units.
    qint64 maxChars = kNoLimit;
    // A text file is read no further than this many bytes.
    qint64 maxTextBytes = kNoLimit;
    // word/document.xml is streamed while it inflates and refused beyond this size, so a ZIP bomb
    // costs bounded time.
    qint64 maxWordXmlBytes = kNoLimit;
};

struct ReadOutcome {
    bool ok = false;
    QString error;          // one line, for the user, when !ok
    bool truncated = false; // reading stopped at a limit with more of the file left
    qint64 characters = 0;  // UTF-16 units handed over
};

// Receives the sections of a document in order, a batch at a time; returns false to stop reading.
using SectionSink = std::function<bool(std::vector<Section>)>;

// Reads a file of the given format and hands its sections to `sink` as it goes, so memory stays
// bounded whatever the file's size. Text is UTF-8 (see TextDecoder) with Markdown "#" headings, or
// under no heading "line N", as places; PDF pages are places; Word headings (Heading and Title
// styles) are the places of the paragraphs below them. A cancel, a sink that stops, a file that
// cannot be opened or read, a malformed or over-large document gives !ok with the reason.
ReadOutcome readFile(const QString& path, Format format, const ReadOptions& options, const SectionSink& sink,
                     const std::atomic<bool>* cancel = nullptr);
// A text already open (a pipe, a file whose start was peeked at); `name` names it in errors.
ReadOutcome readText(QIODevice& device, const QString& name, const ReadOptions& options, const SectionSink& sink,
                     const std::atomic<bool>* cancel = nullptr);
// The same from bytes in memory.
ReadOutcome readBytes(const QByteArray& bytes, Format format, const ReadOptions& options, const SectionSink& sink,
                      const std::atomic<bool>* cancel = nullptr);

// Decodes UTF-8 as it arrives in pieces: every maximal invalid subpart becomes one U+FFFD (as
// browsers and most languages decode), CR LF and a lone CR become LF, a leading byte-order mark is
// dropped. A sequence or a CR LF split between two pieces is kept whole.
class TextDecoder {
public:
    QString decode(QByteArrayView bytes);
    // What is left at the end: an incomplete sequence as U+FFFD, a held-back CR as LF.
    QString finish();

private:
    QByteArray m_partial; // the start of a sequence the next piece completes
    bool m_pendingCr = false;
    bool m_started = false;
};

} // namespace lectaro::documents
