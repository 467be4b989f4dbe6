/*
 * Hands library hits to the answering code as sourced passages, keeping the order in which the
 * library returned them. Both lookups wait for the library's result, so they belong on worker
 * threads.
 */
#include "core/library/LibraryPassages.h"

#include "core/library/QueryText.h"

namespace lectaro::library {

// Carries over only what a passage needs; the hit's key, kinds and marked excerpt are left behind.
answering::SourcedPassage toSourced(const Hit& hit) {
    answering::SourcedPassage passage;
    passage.title = hit.title;
    passage.place = hit.place;
    passage.text = hit.text;
    passage.ordinal = hit.ordinal;
    return passage;
}

std::vector<answering::SourcedPassage> LibraryPassages::rankedForContext(const QString& context, const QString& query,
                                                                         int limit) {
    std::vector<answering::SourcedPassage> out;
    for (const Hit& hit : m_library->rankForContext(context, query, limit))
        out.push_back(toSourced(hit));
    return out;
}

std::vector<answering::SourcedPassage> LibraryPassages::bestMatches(const QString& question, int limit) {
    std::vector<answering::SourcedPassage> out;
    // Any word of the question counts here, so that a spoken question still finds its passages.
    for (const Hit& hit : m_library->bestNow(question, limit))
        out.push_back(toSourced(hit));
    return out;
}

} // namespace lectaro::library
