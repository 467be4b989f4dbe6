#pragma once

#include "core/answering/Retrieval.h"
#include "core/library/Library.h"

#include <memory>

namespace lectaro::library {

// Questions draw their passages from the library.
class LibraryPassages : public answering::PassageSource {
public:
    explicit LibraryPassages(std::shared_ptr<Library> library) : m_library(std::move(library)) {}

    std::vector<answering::SourcedPassage> rankedForContext(const QString& context, const QString& query,
                                                            int limit) override;
    std::vector<answering::SourcedPassage> bestMatches(const QString& question, int limit) override;

private:
    std::shared_ptr<Library> m_library;
};

// A hit as a sourced passage.
answering::SourcedPassage toSourced(const Hit& hit);

} // namespace lectaro::library
