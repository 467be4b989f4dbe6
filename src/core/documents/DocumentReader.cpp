#include "core/documents/DocumentReader.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QXmlStreamReader>

#include <deque>
#include <memory>
#include <utility>

#include <zip.h>

extern "C" {
#include <mupdf/fitz.h>
}

namespace lectaro::documents {

namespace {

constexpr qint64 kReadChunk = 1024 * 1024;
// Sections are handed over in batches of about this many characters.
constexpr qsizetype kBatchChars = 256 * 1024;
// Text under no heading starts a new "line N" stretch at a paragraph once the stretch holds this
// much (or at any line once it holds twice as much): about half a passage and a whole one.
constexpr qsizetype kStretchChars = 1000;

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel && cancel->load(std::memory_order_relaxed);
}

ReadOutcome failure(QString error) {
    ReadOutcome outcome;
    outcome.error = std::move(error);
    return outcome;
}

// Collects sections and hands them on in batches; consecutive pieces with one place become one section.
class Batcher {
public:
    explicit Batcher(const SectionSink& sink) : m_sink(sink) {}

    // False once the sink stopped.
    bool add(const QString& place, const QString& text) {
        if (text.isEmpty())
            return true;
        if (!m_batch.empty() && m_batch.back().place == place)
            m_batch.back().text += text;
        else
            m_batch.push_back({place, text});
        m_size += text.size();
        return m_size < kBatchChars || flush();
    }
    bool flush() {
        if (m_batch.empty())
            return true;
        m_size = 0;
        return m_sink(std::exchange(m_batch, {}));
    }

private:
    const SectionSink& m_sink;
    std::vector<Section> m_batch;
    qsizetype m_size = 0;
};

// A character of MuPDF's structured text; anything that is not a character (NUL included) as U+FFFD.
void appendChar(QString& out, int c) {
    const bool valid = c > 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    out.append(QStringView(QChar::fromUcs4(valid ? static_cast<char32_t>(c) : char32_t(0xFFFD))));
}

// ---- text ------------------------------------------------------------------------------------

// A Markdown heading line ("# Title", "## Part 2") gives the place of the text below it.
QString markdownHeading(QStringView line) {
    qsizetype level = 0;
    while (level < line.size() && line[level] == QLatin1Char('#'))
        ++level;
    if (level == 0 || level > 6 || level >= line.size() || line[level] != QLatin1Char(' '))
        return {};
    return line.mid(level).trimmed().left(120).toString();
}

// The place of text under a heading is the heading; of text under none, "line N" of its first line.
QString placeOf(const QString& heading, qint64 firstLine) {
    if (!heading.isEmpty() || firstLine <= 0)
        return heading;
    return QStringLiteral("line %1").arg(firstLine);
}

ReadOutcome readTextFrom(QIODevice& device, const QString& name, const ReadOptions& options, const SectionSink& sink,
                         const std::atomic<bool>* cancel) {
    TextDecoder decoder;
    Batcher batcher(sink);
    ReadOutcome outcome;
    QString pending; // text after the last line end, finished by the next read
    QString place;
    qint64 lineNumber = 0;  // lines read so far
    qint64 stretchLine = 0; // under no heading: the first line of the stretch being gathered
    qsizetype stretchChars = 0;
    bool lastBlank = true;
    qint64 bytes = 0;
    // Lines go to the current place until a heading starts a new one. Text under no heading is
    // placed by its line: a new stretch begins at a paragraph once the one before holds half a
    // passage (or at any line once it holds a whole one), named after its first line.
    auto takeLines = [&](qsizetype cut, bool endsInLineEnd) -> bool {
        QString body;
        const QList<QStringView> lines = QStringView(pending).left(cut).split(QLatin1Char('\n'));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QStringView line = lines[i];
            if (i == lines.size() - 1 && line.isEmpty() && endsInLineEnd)
                break; // after the last line end: nothing yet
            ++lineNumber;
            const bool blank = line.trimmed().isEmpty();
            const QString heading = markdownHeading(line);
            const bool newStretch = heading.isEmpty() && place.isEmpty() && !blank && stretchLine > 0 &&
                                    ((lastBlank && stretchChars >= kStretchChars / 2) || stretchChars >= kStretchChars);
            if (!heading.isEmpty() || newStretch) {
                if (!batcher.add(placeOf(place, stretchLine), body))
                    return false;
                body.clear();
                stretchLine = 0;
                stretchChars = 0;
                if (!heading.isEmpty())
                    place = heading;
            }
            if (place.isEmpty() && stretchLine == 0 && !blank)
                stretchLine = lineNumber;
            stretchChars += line.size() + 1;
            lastBlank = blank;
            body += line;
            body += QLatin1Char('\n');
        }
        if (!batcher.add(placeOf(place, stretchLine), body))
            return false;
        outcome.characters += cut;
        pending.remove(0, cut);
        return true;
    };
    for (;;) {
        if (cancelled(cancel))
            return failure(QStringLiteral("cancelled"));
        // Pipes and slow devices may hand the bytes over in pieces.
        const QByteArray chunk = device.read(std::min<qint64>(kReadChunk, options.maxTextBytes - bytes));
        if (chunk.isEmpty()) {
            if (const auto* file = qobject_cast<QFile*>(&device); file && file->error() != QFileDevice::NoError)
                return failure(QStringLiteral("cannot read %1: %2").arg(name, device.errorString()));
            break;
        }
        bytes += chunk.size();
        pending += decoder.decode(chunk);
        const qsizetype lastEnd = pending.lastIndexOf(QLatin1Char('\n'));
        if (lastEnd >= 0 || pending.size() >= kBatchChars) {
            const qsizetype cut = lastEnd < 0 ? pending.size() : lastEnd + 1;
            if (!takeLines(cut, cut == lastEnd + 1))
                return failure(QStringLiteral("stopped"));
        }
        if (bytes >= options.maxTextBytes) {
            outcome.truncated = !device.atEnd();
            break;
        }
    }
    pending += decoder.finish(); // an incomplete sequence, a CR at the end
    const qsizetype lastEnd = pending.lastIndexOf(QLatin1Char('\n'));
    if (lastEnd >= 0 && !takeLines(lastEnd + 1, true))
        return failure(QStringLiteral("stopped"));
    outcome.characters += pending.size();
    if (place.isEmpty() && stretchLine == 0 && !pending.trimmed().isEmpty())
        stretchLine = lineNumber + 1;
    if (!batcher.add(placeOf(place, stretchLine), pending) || !batcher.flush())
        return failure(QStringLiteral("stopped"));
    outcome.ok = true;
    return outcome;
}

// ---- .pdf ------------------------------------------------------------------------------------

void silentMessage(void*, const char*) {}

struct FzContextDropper {
    void operator()(fz_context* ctx) const { fz_drop_context(ctx); }
};

QString caught(fz_context* ctx) {
    return QString::fromUtf8(fz_caught_message(ctx));
}

// Each MuPDF call that may throw sits in its own small function: nothing with a destructor lives
// inside a fz_try, and results leave through out-parameters.
bool openPdf(fz_context* ctx, const QByteArray& path, const QByteArray* memory, fz_document** doc, QString* error) {
    fz_stream* stream = nullptr;
    fz_var(stream);
    fz_try(ctx) {
        fz_register_document_handlers(ctx);
        if (memory) {
            stream = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(memory->constData()),
                                    static_cast<size_t>(memory->size()));
            *doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
        } else {
            *doc = fz_open_document(ctx, path.constData());
        }
    }
    fz_always(ctx) {
        fz_drop_stream(ctx, stream);
    }
    fz_catch(ctx) {
        *error = caught(ctx);
        return false;
    }
    return true;
}

bool countPages(fz_context* ctx, fz_document* doc, int* pages, bool* locked, QString* error) {
    fz_try(ctx) {
        *locked = fz_needs_password(ctx, doc) != 0;
        if (!*locked)
            *pages = fz_count_pages(ctx, doc);
    }
    fz_catch(ctx) {
        *error = caught(ctx);
        return false;
    }
    return true;
}

bool pageText(fz_context* ctx, fz_document* doc, int number, int flags, fz_stext_page** text, QString* error) {
    fz_page* page = nullptr;
    fz_var(page);
    fz_try(ctx) {
        page = fz_load_page(ctx, doc, number);
        fz_stext_options options{};
        options.flags = flags;
        *text = fz_new_stext_page_from_page(ctx, page, &options);
    }
    fz_always(ctx) {
        fz_drop_page(ctx, page);
    }
    fz_catch(ctx) {
        *error = caught(ctx);
        return false;
    }
    return true;
}

// A page's lines, each ended by "\n".
QString pageLines(const fz_stext_page* page) {
    QString out;
    for (const fz_stext_block* block = page->first_block; block; block = block->next) {
        if (block->type != FZ_STEXT_BLOCK_TEXT)
            continue;
        for (const fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
            for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next)
                appendChar(out, ch->c);
            out += QLatin1Char('\n');
        }
    }
    return out;
}

// A page's text blocks as paragraphs (a blank line after each), lines joined by spaces.
QString pageParagraphs(const fz_stext_page* page) {
    QString out;
    for (const fz_stext_block* block = page->first_block; block; block = block->next) {
        if (block->type != FZ_STEXT_BLOCK_TEXT)
            continue;
        QString paragraph;
        for (const fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
            if (!paragraph.isEmpty() && !paragraph.endsWith(QLatin1Char(' ')))
                paragraph += QLatin1Char(' ');
            for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next)
                appendChar(paragraph, ch->c);
        }
        if (paragraph.trimmed().isEmpty())
            continue;
        out += paragraph.trimmed();
        out += QStringLiteral("\n\n");
    }
    return out;
}

ReadOutcome readPdf(const QString& path, const QByteArray* memory, const ReadOptions& options, const SectionSink& sink,
                    const std::atomic<bool>* cancel) {
    std::unique_ptr<fz_context, FzContextDropper> owner(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    fz_context* ctx = owner.get();
    if (!ctx)
        return failure(QStringLiteral("cannot start the PDF reader"));
    fz_set_warning_callback(ctx, silentMessage, nullptr);
    fz_set_error_callback(ctx, silentMessage, nullptr);

    fz_document* doc = nullptr;
    QString error;
    if (!openPdf(ctx, QFile::encodeName(path), memory, &doc, &error))
        return failure(QStringLiteral("cannot open the PDF: %1").arg(error));
    const auto closeDoc = qScopeGuard([ctx, doc] { fz_drop_document(ctx, doc); });

    int pages = 0;
    bool locked = false;
    if (!countPages(ctx, doc, &pages, &locked, &error))
        return failure(QStringLiteral("cannot read the PDF: %1").arg(error));
    if (locked)
        return failure(QStringLiteral("the PDF is protected by a password"));

    const bool lines = options.layout == Layout::Lines;
    // Lines keep the page's own spacing; paragraphs are joined with single spaces anyway.
    const int flags = lines ? FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP : FZ_STEXT_MEDIABOX_CLIP;
    Batcher batcher(sink);
    ReadOutcome outcome;
    for (int number = 0; number < pages; ++number) {
        if (cancelled(cancel))
            return failure(QStringLiteral("cancelled"));
        fz_stext_page* page = nullptr;
        if (!pageText(ctx, doc, number, flags, &page, &error))
            return failure(QStringLiteral("cannot read page %1 of the PDF: %2").arg(number + 1).arg(error));
        QString text = lines ? pageLines(page) : pageParagraphs(page);
        fz_drop_stext_page(ctx, page);
        if (lines && number > 0)
            text.prepend(QLatin1Char('\n'));
        if (!batcher.add(QStringLiteral("page %1").arg(number + 1), text))
            return failure(QStringLiteral("stopped"));
        outcome.characters += text.size();
        if (outcome.characters >= options.maxChars) {
            outcome.truncated = number + 1 < pages;
            break;
        }
    }
    if (!batcher.flush())
        return failure(QStringLiteral("stopped"));
    outcome.ok = true;
    return outcome;
}

// ---- .docx -----------------------------------------------------------------------------------

const QString kWordNamespace = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");

// One finished paragraph of word/document.xml.
struct Paragraph {
    QString text;  // its w:t texts, those of paragraphs inside it included
    QString style; // its w:pStyle
    bool inner = false;
};

// Elements nested deeper than this are refused: Word's own documents stay far below it, and every
// paragraph open at once holds its own copy of the text inside it.
constexpr int kMaxXmlDepth = 512;

// Reads the paragraphs of word/document.xml as it streams in and hands them on in the order of
// their start tags: every w:p at any depth, a text belonging to every paragraph it is inside (or,
// with `innerText` false, only to the outermost one; the inner ones then come empty). A paragraph
// keeps no more than `maxText` UTF-16 units of its text.
class WordParagraphs {
public:
    WordParagraphs(bool innerText, qint64 maxText) : m_innerText(innerText), m_maxText(maxText) {}

    // Parses what has arrived and hands on the paragraphs finished in order; false once the XML is
    // malformed or holds an over-large piece, or `take` stopped.
    bool feed(QByteArrayView chunk, const std::function<bool(Paragraph&&)>& take) {
        m_pendingBytes += chunk.size();
        m_xml.addData(chunk.toByteArray());
        if (!drain(take))
            return false;
        if (m_pendingBytes > kMaxXmlPieceBytes) {
            m_error = QStringLiteral("the document's XML holds a single piece larger than %1 MB")
                          .arg(kMaxXmlPieceBytes / (1024 * 1024));
            return false;
        }
        return true;
    }
    // No more data: false when the document is incomplete or malformed.
    bool finish(const std::function<bool(Paragraph&&)>& take) {
        if (!drain(take))
            return false;
        if (m_xml.hasError() || !m_sawEnd) {
            m_error = QStringLiteral("the document's XML ends too early");
            return false;
        }
        return true;
    }
    QString error() const { return m_error; } // empty when `take` stopped

private:
    bool drain(const std::function<bool(Paragraph&&)>& take) {
        while (!m_xml.atEnd()) {
            const QXmlStreamReader::TokenType token = m_xml.readNext();
            if (token != QXmlStreamReader::Invalid)
                m_pendingBytes = 0;
            switch (token) {
            case QXmlStreamReader::StartElement:
                if (++m_depth > kMaxXmlDepth) {
                    m_error = QStringLiteral("the document's XML is nested more than %1 levels deep").arg(kMaxXmlDepth);
                    return false;
                }
                if (m_xml.namespaceUri() == kWordNamespace) {
                    if (m_xml.name() == QLatin1String("p")) {
                        m_open.push_back(m_base + static_cast<qint64>(m_slots.size()));
                        m_slots.push_back({{}, {}, m_open.size() > 1});
                        m_closed.push_back(false);
                    } else if (m_xml.name() == QLatin1String("t")) {
                        ++m_textDepth;
                    } else if (m_xml.name() == QLatin1String("pStyle") && !m_open.empty()) {
                        m_slots[static_cast<size_t>(m_open.back() - m_base)].style =
                            m_xml.attributes().value(kWordNamespace, QStringLiteral("val")).toString();
                    }
                }
                break;
            case QXmlStreamReader::EndElement:
                --m_depth;
                if (m_xml.namespaceUri() == kWordNamespace) {
                    if (m_xml.name() == QLatin1String("p") && !m_open.empty()) {
                        m_closed[static_cast<size_t>(m_open.back() - m_base)] = true;
                        m_open.pop_back();
                        // Finished paragraphs at the front go on; only open ones (and those behind
                        // them) stay queued, so many empty paragraphs cost no memory.
                        while (!m_closed.empty() && m_closed.front()) {
                            Paragraph paragraph = std::move(m_slots.front());
                            m_slots.pop_front();
                            m_closed.pop_front();
                            ++m_base;
                            if (!take(std::move(paragraph)))
                                return false;
                        }
                    } else if (m_xml.name() == QLatin1String("t") && m_textDepth > 0) {
                        --m_textDepth;
                    }
                }
                break;
            case QXmlStreamReader::Characters:
                if (m_textDepth > 0) {
                    for (size_t level = 0; level < m_open.size() && (m_innerText || level == 0); ++level) {
                        QString& text = m_slots[static_cast<size_t>(m_open[level] - m_base)].text;
                        if (text.size() < m_maxText)
                            text += m_xml.text().left(static_cast<qsizetype>(m_maxText - text.size()));
                    }
                }
                break;
            case QXmlStreamReader::EndDocument:
                m_sawEnd = true;
                break;
            default:
                break;
            }
        }
        if (m_xml.hasError() && m_xml.error() != QXmlStreamReader::PrematureEndOfDocumentError) {
            m_error = QStringLiteral("the document's XML is malformed (line %1: %2)")
                          .arg(m_xml.lineNumber())
                          .arg(m_xml.errorString());
            return false;
        }
        return true;
    }

    const bool m_innerText;
    const qint64 m_maxText;
    QXmlStreamReader m_xml;
    int m_depth = 0;               // elements open
    std::deque<Paragraph> m_slots; // paragraphs from the first unfinished one on, in order of their start tags
    std::deque<bool> m_closed;     // per slot: its end tag was read
    std::vector<qint64> m_open;    // slots of the paragraphs we are inside
    qint64 m_base = 0;             // the number of the front slot
    int m_textDepth = 0;
    bool m_sawEnd = false;
    qint64 m_pendingBytes = 0; // fed since the reader last completed a piece
    QString m_error;
};

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

QString zipErrorText(zip_error_t* error) {
    return QString::fromUtf8(zip_error_strerror(error));
}

bool isHeading(const QString& style) {
    return style.startsWith(QLatin1String("Heading"), Qt::CaseInsensitive) ||
           style.compare(QLatin1String("Title"), Qt::CaseInsensitive) == 0;
}

ReadOutcome readWord(zip_source_t* source, const ReadOptions& options, const SectionSink& sink,
                     const std::atomic<bool>* cancel) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        const int code = zip_error_code_zip(&error);
        zip_error_fini(&error);
        zip_source_free(source); // still ours when the open failed
        if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS)
            return failure(QStringLiteral("not a Word document (the file is not a ZIP archive)"));
        zip_error_t described;
        zip_error_init_with_code(&described, code);
        const QString text = zipErrorText(&described);
        zip_error_fini(&described);
        return failure(QStringLiteral("cannot open the Word document: %1").arg(text));
    }
    zip_error_fini(&error);

    const zip_int64_t index = zip_name_locate(archive.get(), "word/document.xml", 0);
    if (index < 0)
        return failure(QStringLiteral("not a Word document (word/document.xml is missing)"));
    std::unique_ptr<zip_file_t, ZipFileCloser> member(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!member)
        return failure(
            QStringLiteral("cannot read word/document.xml: %1").arg(zipErrorText(zip_get_error(archive.get()))));

    const bool lines = options.layout == Layout::Lines;
    Batcher batcher(sink);
    ReadOutcome outcome;
    QString place;
    bool full = false;
    const auto take = [&](Paragraph&& paragraph) {
        QString text = lines ? std::move(paragraph.text) : paragraph.text.trimmed();
        if (text.isEmpty() || (!lines && paragraph.inner))
            return true;
        if (isHeading(paragraph.style) && !paragraph.inner)
            place = text.trimmed().left(120);
        if (lines && outcome.characters > 0)
            text.prepend(QLatin1Char('\n'));
        else if (!lines)
            text += QStringLiteral("\n\n");
        outcome.characters += text.size();
        if (!batcher.add(place, text))
            return false;
        // Later paragraphs are not read once the text holds what the caller wants.
        full = outcome.characters >= options.maxChars;
        return !full;
    };

    // A paragraph longer than the text wanted cannot add to what is kept.
    WordParagraphs paragraphs(lines, std::min<qint64>(options.maxChars, std::numeric_limits<qsizetype>::max()));
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    qint64 inflated = 0;
    for (;;) {
        if (cancelled(cancel))
            return failure(QStringLiteral("cancelled"));
        const zip_int64_t n = zip_fread(member.get(), chunk.data(), static_cast<zip_uint64_t>(chunk.size()));
        if (n < 0)
            return failure(QStringLiteral("cannot read word/document.xml: %1")
                               .arg(zipErrorText(zip_file_get_error(member.get()))));
        if (n == 0)
            break;
        inflated += n;
        if (inflated > options.maxWordXmlBytes)
            return failure(QStringLiteral("word/document.xml is larger than %1 MB when unpacked")
                               .arg(options.maxWordXmlBytes / (1024 * 1024)));
        if (!paragraphs.feed(QByteArrayView(chunk.constData(), static_cast<qsizetype>(n)), take)) {
            if (full)
                break;
            return failure(paragraphs.error().isEmpty() ? QStringLiteral("stopped") : paragraphs.error());
        }
    }
    // The end of the XML finishes the paragraphs still open; one of them may fill the text.
    if (!full && !paragraphs.finish(take) && !full)
        return failure(paragraphs.error().isEmpty() ? QStringLiteral("stopped") : paragraphs.error());
    outcome.truncated = full;
    if (!batcher.flush())
        return failure(QStringLiteral("stopped"));
    outcome.ok = true;
    return outcome;
}

} // namespace

// ---- public ----------------------------------------------------------------------------------

Format formatOf(const QString& path) {
    if (path.endsWith(QLatin1String(".docx"), Qt::CaseInsensitive))
        return Format::Word;
    if (path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        return Format::Pdf;
    return Format::Text;
}

ReadOutcome readText(QIODevice& device, const QString& name, const ReadOptions& options, const SectionSink& sink,
                     const std::atomic<bool>* cancel) {
    return readTextFrom(device, name, options, sink, cancel);
}

ReadOutcome readFile(const QString& path, Format format, const ReadOptions& options, const SectionSink& sink,
                     const std::atomic<bool>* cancel) {
    const QString name = QFileInfo(path).fileName();
    switch (format) {
    case Format::Pdf:
        return readPdf(path, nullptr, options, sink, cancel);
    case Format::Word: {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_file_create(QFile::encodeName(path).constData(), 0, -1, &error);
        if (!source) {
            const QString text = zipErrorText(&error);
            zip_error_fini(&error);
            return failure(QStringLiteral("cannot open %1: %2").arg(name, text));
        }
        zip_error_fini(&error);
        return readWord(source, options, sink, cancel);
    }
    case Format::Text:
        break;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failure(QStringLiteral("cannot open %1: %2").arg(name, file.errorString()));
    return readTextFrom(file, name, options, sink, cancel);
}

ReadOutcome readBytes(const QByteArray& bytes, Format format, const ReadOptions& options, const SectionSink& sink,
                      const std::atomic<bool>* cancel) {
    switch (format) {
    case Format::Pdf:
        return readPdf({}, &bytes, options, sink, cancel);
    case Format::Word: {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source =
            zip_source_buffer_create(bytes.constData(), static_cast<zip_uint64_t>(bytes.size()), 0, &error);
        zip_error_fini(&error);
        if (!source)
            return failure(QStringLiteral("out of memory"));
        return readWord(source, options, sink, cancel);
    }
    case Format::Text:
        break;
    }
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return readTextFrom(buffer, QStringLiteral("the text"), options, sink, cancel);
}

// UTF-8 with one U+FFFD for each maximal invalid subpart: a truncated 3-byte sequence gives one
// replacement, a stray continuation byte or a byte that never starts a sequence gives one each.
QString TextDecoder::decode(QByteArrayView piece) {
    QByteArray joined;
    if (!m_partial.isEmpty()) {
        joined = m_partial + piece.toByteArray();
        m_partial.clear();
        piece = joined;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    const qsizetype n = piece.size();
    QString out;
    out.reserve(n + 1);
    if (m_pendingCr)
        out += QLatin1Char('\r');
    m_pendingCr = false;
    qsizetype i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out += QLatin1Char(static_cast<char>(b));
            ++i;
            continue;
        }
        int need = 0;
        char32_t code = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            code = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            code = b & 0x0F;
            low = b == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
            high = b == 0xED ? 0x9F : 0xBF; // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            code = b & 0x07;
            low = b == 0xF0 ? 0x90 : 0x80;
            high = b == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
        } else {
            out += QChar(QChar::ReplacementCharacter);
            ++i;
            continue;
        }
        qsizetype j = i + 1;
        int got = 0;
        while (got < need && j < n && p[j] >= low && p[j] <= high) {
            code = (code << 6) | (p[j] & 0x3F);
            low = 0x80;
            high = 0xBF;
            ++j;
            ++got;
        }
        if (got < need && j == n) {
            // So far a valid start: the next piece may complete it.
            m_partial = QByteArray(reinterpret_cast<const char*>(p + i), n - i);
            break;
        }
        if (got == need)
            out.append(QStringView(QChar::fromUcs4(code)));
        else
            out += QChar(QChar::ReplacementCharacter);
        i = j;
    }
    if (!m_started && !out.isEmpty()) {
        m_started = true;
        if (out.startsWith(QChar(0xFEFF)))
            out.remove(0, 1);
    }
    // A CR at the end may be the first half of a CR LF.
    if (out.endsWith(QLatin1Char('\r'))) {
        out.chop(1);
        m_pendingCr = true;
    }
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return out;
}

QString TextDecoder::finish() {
    QString out;
    if (m_pendingCr)
        out += QLatin1Char('\n');
    if (!m_partial.isEmpty())
        out += QChar(QChar::ReplacementCharacter);
    m_pendingCr = false;
    m_partial.clear();
    return out;
}

} // namespace lectaro::documents
