#pragma once

#include "core/library/LibraryIndex.h"

#include <QString>

#include <vector>

namespace lectaro::library {

// A stretch of a result's excerpt, matched (highlighted) or not.
struct MarkedRun {
    QString text;
    bool matched = false;
};

// The excerpt of a hit split at its match marks; white space runs become single spaces.
std::vector<MarkedRun> markedRuns(const QString& marked);

// Where a hit comes from, in one line: "reader.pdf · page 12", "notes.txt", "Week 3 · 10:15:04,
// 2 Mar 2026" (a piece heard then, in local time) or "Week 3 · question and answer".
QString sourceLine(const Hit& hit);

// What opening a chat result looks for in the chat's text: a transcript piece's own words, or
// the question of a question and answer. Empty for file passages.
QString textToFind(const Hit& hit);

// What Enter does with a result.
enum class ResultAction { OpenChat, CopyPassage };
ResultAction actionFor(const Hit& hit);

// The line under the search box: a prompt, a count, or why there is nothing.
QString searchSummary(const QString& query, const SearchOutcome& outcome);

} // namespace lectaro::library
