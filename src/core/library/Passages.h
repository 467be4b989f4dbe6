#pragma once

#include "core/documents/DocumentReader.h"

#include <QString>

#include <vector>

namespace lectaro::library {

// Passages aim at this many characters and never grow past the upper bound.
inline constexpr qsizetype kPassageTarget = 1000;
inline constexpr qsizetype kPassageMax = 1400;

using documents::Section;

struct Passage {
    QString place;
    QString text;
};

// Splits sections into passages of about kPassageTarget characters: whole paragraphs (blank-line
// separated) are gathered while they fit, a longer paragraph is cut between sentences, and a
// sentence longer than kPassageMax between words (or, with no space, anywhere). A passage never
// spans two sections; white space around passages is dropped and empty ones are skipped.
std::vector<Passage> splitPassages(const std::vector<Section>& sections);

} // namespace lectaro::library
