#pragma once

#include "core/library/Passages.h"

#include <QString>

#include <atomic>
#include <functional>
#include <vector>

namespace lectaro::library {

// At most this much text (UTF-16 units, about as many bytes of Latin text) is taken from one file;
// the rest is left out and the outcome says so.
inline constexpr qint64 kMaxTextPerFile = 50LL * 1024 * 1024;
// A Word document's word/document.xml is refused beyond this size when unpacked.
inline constexpr qint64 kMaxLibraryDocxXmlBytes = 512LL * 1024 * 1024;

struct ReadOutcome {
    bool ok = false;
    QString error;          // one line, for the user, when !ok
    bool truncated = false; // the file held more text than is taken
    qint64 characters = 0;  // UTF-16 units taken
};

// Receives the sections of a document in order, a batch at a time; returns false to stop reading.
using SectionSink = std::function<bool(std::vector<Section>)>;

// Reads a whole context file (by its ending, without regard to case: .pdf page by page with the
// page as place, .docx paragraph by paragraph with the heading above as place, anything else as
// UTF-8 text, Markdown "#" headings as places) and hands its sections to `sink` as it goes, so
// memory stays bounded whatever the file's size. A cancel, a sink that stops, a file that cannot
// be opened or read gives !ok with the reason.
ReadOutcome readDocument(const QString& path, const SectionSink& sink, const std::atomic<bool>* cancel = nullptr);

} // namespace lectaro::library
