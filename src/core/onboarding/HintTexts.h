#pragma once

#include <QString>
#include <QStringList>

#include <vector>

// The usage hints the onboarding window pages through, in every language it offers.
namespace lectaro::onboarding {

struct HintStep {
    QString title;
    QString desc;  // may hold line breaks, blank lines and "•" bullet lines
    QString image; // a picture in the resource folder, or empty
};

// "EN", "RU", "UA": every hints window starts in the first.
const QStringList& languages();
// The seventeen steps of a language; the English steps for a code not in languages().
const std::vector<HintStep>& steps(const QString& language);

// Whether a step sets up macOS only (its title starts with "macOS:").
bool isMacOnly(const HintStep& step);
// The short note a macOS-only step carries on another system, naming that system ("Linux",
// "Windows"), in the language given (English for a code not in languages()).
QString macOnlyNote(const QString& language, const QString& system);

} // namespace lectaro::onboarding
