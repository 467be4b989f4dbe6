/*
 * Drives the onboarding window by clicking its buttons, then checks its step, texts, colours,
 * size, place and pictures. init() prepares a temporary data folder and a config, a test opens a
 * window over an overlay that is built on first use, and cleanup() takes both down. open() goes
 * through the overlay, while openFor() constructs the window directly for a chosen system, so the
 * macOS pages can be tested on other systems too. Expected texts come from onboarding::stepsFor or
 * are written out in the tests.
 */
#include "app/Composition.h"
#include "core/config/ConfigStore.h"
#include "core/config/Constants.h"
#include "core/onboarding/HintTexts.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/popups/OnboardingWindow.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"
#include "ui/theme/Resources.h"

#include <QLabel>
#include <QLayout>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace lectaro;
using namespace lectaro::ui;

namespace {

// QColor::name() gives lower-case "#rrggbb", so the palette constants compared with it must be
// spelled that way too.
QString background(QWidget* w) {
    return w->palette().color(QPalette::Window).name();
}

// The window's expected place: centred on the overlay, halves rounded down.
QRect centredOn(const QWidget& app, QSize size) {
    const QRect a = app.geometry();
    // Each half is divided on its own: an overlay 801 wide at x = 100 and a window 380 wide give
    // 100 + 400 - 190 = 310. Folding this into one division could shift the result by a pixel.
    return QRect(a.x() + a.width() / 2 - size.width() / 2, a.y() + a.height() / 2 - size.height() / 2, size.width(),
                 size.height());
}

void click(LabelButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
}

// Returns null for a code the window has no button for. Callers use the result unchecked, so pass
// only codes the window offers.
LabelButton* langButton(OnboardingWindow& w, const QString& code) {
    for (const auto& [c, button] : w.langButtons())
        if (c == code)
            return button;
    return nullptr;
}

// In the order the macOS steps show them: the first belongs to step index 13, the second to index
// 14. missingPictureShowsAPlaceholderUntilItAppears depends on that order.
const QString kPictures[] = {QStringLiteral("photo_2026-03-07_18-12-12.png"),
                             QStringLiteral("photo_2026-03-07_18-12-17.png"),
                             QStringLiteral("photo_2026-03-07_18-12-20.png")};

} // namespace

class TestOnboarding : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_dir;
    // Declared after m_dir, so it is also destroyed first if the test object goes away without
    // cleanup().
    std::unique_ptr<AssistantApp> m_app;

    // Built on first use, so a test can change the config or the resource folder beforehand, and
    // tests that only read the hint lists never create an overlay.
    AssistantApp& app() {
        if (!m_app) {
            m_app = std::make_unique<AssistantApp>(
                lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
            m_app->show();
        }
        return *m_app;
    }
    // A new window is appended to the overlay's children, so the last one found is the one just
    // opened, even while earlier ones still exist. Null means the overlay opened none.
    OnboardingWindow* open() {
        app().openOnboarding();
        const auto windows = app().findChildren<OnboardingWindow*>();
        return windows.isEmpty() ? nullptr : windows.last();
    }
    // The hints as another system's user sees them.
    OnboardingWindow* openFor(onboarding::System system) { return new OnboardingWindow(&app(), system); }

private Q_SLOTS:
    // Qt Test runs this before each test function and again before each data row. The data folder
    // has to exist before the config is saved.
    void init() {
        m_dir = std::make_unique<test::TempDataDir>();
        config::saveConfig(util::JsonObject{{QStringLiteral("onboarding_shown"), true}});
    }
    void cleanup() {
        // The overlay goes first, taking its child windows along, while the data folder still
        // exists. The resource folder is set through a free function and would otherwise carry
        // over from one test to the next.
        m_app.reset();
        m_dir.reset();
        setResourceDir(QString());
    }

    void startsAtTheFirstStep() {
        OnboardingWindow* w = open();
        QVERIFY(w && w->isVisible());
        QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(w->windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(w->lang(), QStringLiteral("EN"));
        QCOMPARE(w->counterLabel()->text(), QStringLiteral("1/%1").arg(w->currentSteps().size()));
        QCOMPARE(w->titleLabel()->text(), QStringLiteral("Welcome!"));
        QVERIFY(!w->prevButton()->isButtonEnabled());
        QCOMPARE(w->nextButton()->text(), QStringLiteral("Next"));
        // 380 x 240 (no step here has a picture), or taller when a step needs it (English does at 10 pt).
        QVERIFY(w->pageSize().height() >= 240);
        QCOMPARE(w->pageSize().width(), 380);
        QCOMPARE(w->geometry(), centredOn(app(), w->pageSize()));
        // The page width less 40: 380 - 40 = 340.
        QCOMPARE(w->descLabel()->width(), 340);
        QCOMPARE(background(langButton(*w, QStringLiteral("EN"))), QString(ACCENT_DEEP));
        QCOMPARE(background(langButton(*w, QStringLiteral("RU"))), QString(INK_700));
        QCOMPARE(langButton(*w, QStringLiteral("UA"))->text(), QStringLiteral(" UA "));
        // "Back" on the first step does nothing.
        click(w->prevButton());
        QCOMPARE(w->step(), 0);
    }

    // Each system's user sees only its own hints: the macOS set-up steps on macOS alone, and no step
    // tells a user of another system to skip it.
    void eachSystemSeesItsOwnHints_data() {
        // The enum travels as an int, a type Qt Test can store and print without any registration.
        QTest::addColumn<int>("system");
        QTest::addColumn<int>("count");
        // The five steps beyond the other systems' 12 are the macOS set-up. Adding or removing a
        // hint means changing these counts and the one at the end of the test.
        QTest::newRow("macOS") << int(onboarding::System::MacOS) << 17;
        QTest::newRow("Windows") << int(onboarding::System::Windows) << 12;
        QTest::newRow("Linux") << int(onboarding::System::Linux) << 12;
    }
    void eachSystemSeesItsOwnHints() {
        QFETCH(int, system);
        QFETCH(int, count);
        const auto which = onboarding::System(system);
        for (const QString& lang : onboarding::languages()) {
            const std::vector<onboarding::HintStep> steps = onboarding::stepsFor(lang, which);
            QCOMPARE(int(steps.size()), count);
            for (const onboarding::HintStep& step : steps) {
                // One way only: a step marked as macOS-only fails the other two systems, while
                // macOS may have both kinds.
                QVERIFY2(which == onboarding::System::MacOS || !onboarding::isMacOnly(step), qPrintable(step.title));
                QVERIFY2(!step.desc.contains(QStringLiteral("Windows")), qPrintable(step.desc));
            }
        }
        QCOMPARE(int(onboarding::stepsFor(QStringLiteral("EN"), onboarding::thisSystem()).size()),
                 config::IS_MACOS ? 17 : 12);
    }

    // Forward through every step and back again, in each language and for each system, with the
    // window at one size and one place all the way, so "Next" stays under the pointer; "Done" on the
    // last step closes it.
    void pagesThroughEveryLanguage_data() {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<int>("system");
        for (const QString& lang : onboarding::languages()) {
            // Two rows per language. The second covers the picture pages wherever the test runs;
            // on macOS both rows use the same hints.
            QTest::addRow("%s, this system", qPrintable(lang)) << lang << int(onboarding::thisSystem());
            QTest::addRow("%s, macOS", qPrintable(lang)) << lang << int(onboarding::System::MacOS);
        }
    }
    void pagesThroughEveryLanguage() {
        QFETCH(QString, lang);
        QFETCH(int, system);
        // QPointer turns null when the window is destroyed, which is how the end of the test sees
        // that "Done" really got rid of it.
        QPointer<OnboardingWindow> w = openFor(onboarding::System(system));
        // Taken before the first click, as the reference for all later steps and for the language
        // switch.
        const QRect place = w->geometry();
        QCOMPARE(place, centredOn(app(), w->pageSize()));
        click(langButton(*w, lang));
        QCOMPARE(background(langButton(*w, lang)), QString(ACCENT_DEEP));
        QCOMPARE(w->geometry(), place); // a language switch keeps it too
        const std::vector<onboarding::HintStep> steps = onboarding::stepsFor(lang, onboarding::System(system));
        const int count = int(steps.size());
        const bool pictures = onboarding::System(system) == onboarding::System::MacOS;
        // The width is exact but the height is only a minimum, since a long text may need more
        // room.
        QCOMPARE(w->pageSize().width(), pictures ? 520 : 380);
        QVERIFY(w->pageSize().height() >= (pictures ? 520 : 240));
        // Compares the whole page with step i of the list. A failing QCOMPARE normally returns
        // from the lambda alone, so the paging loops go on although the test is already marked as
        // failed.
        auto check = [&](int i) {
            const onboarding::HintStep& step = steps[static_cast<size_t>(i)];
            QCOMPARE(w->step(), i);
            QCOMPARE(w->titleLabel()->text(), step.title);
            QCOMPARE(w->descLabel()->text(), step.desc);
            QCOMPARE(w->counterLabel()->text(), QStringLiteral("%1/%2").arg(i + 1).arg(count));
            QCOMPARE(w->geometry(), place);
            // Applies any pending layout now; otherwise the label geometry read below could still
            // be that of the previous step.
            w->layout()->activate();
            // The description must end above the row that holds the counter, so no text runs into
            // the buttons.
            QVERIFY(w->descLabel()->geometry().bottom() < w->counterLabel()->parentWidget()->geometry().top());
            QCOMPARE(w->descLabel()->width(), place.width() - 40);
            // Checked both ways: a step without a picture shows none, and a step with one must
            // have loaded it from the resource folder.
            QCOMPARE(w->imageLabel()->pixmap().isNull(), step.image.isEmpty());
            if (step.image.isEmpty())
                QVERIFY(w->imageLabel()->text().isEmpty());
            QCOMPARE(w->prevButton()->isButtonEnabled(), i > 0);
            QCOMPARE(w->nextButton()->text(), i == count - 1 ? QStringLiteral("Done") : QStringLiteral("Next"));
        };
        for (int i = 0; i < count; ++i) {
            check(i);
            if (i < count - 1)
                click(w->nextButton());
        }
        // Starts from the last step, already checked above, so each click is followed by a check
        // of the step before it.
        for (int i = count - 1; i > 0; --i) {
            click(w->prevButton());
            check(i - 1);
        }
        // The way back ended at step 0, so go forward again: with 12 steps, 11 clicks reach the
        // last one and the twelfth is "Done".
        for (int i = 0; i < count - 1; ++i)
            click(w->nextButton());
        click(w->nextButton()); // "Done"
        // Waits with the event loop running, because the window may be deleted only after the
        // click has returned.
        QTRY_VERIFY(w.isNull());
    }

    void languageSwitchKeepsTheStep() {
        OnboardingWindow* w = open();
        // Eight clicks lead from index 0 to index 8, which the counter shows as 9.
        for (int i = 0; i < 8; ++i)
            click(w->nextButton());
        click(langButton(*w, QStringLiteral("RU")));
        QCOMPARE(w->counterLabel()->text(), QStringLiteral("9/%1").arg(w->currentSteps().size()));
        QCOMPARE(w->titleLabel()->text(), QStringLiteral("Чат-сессии"));
        click(langButton(*w, QStringLiteral("UA")));
        QCOMPARE(w->titleLabel()->text(), QStringLiteral("Чат-сесії"));
        QCOMPARE(background(langButton(*w, QStringLiteral("RU"))), QString(INK_700));
        // From a picture step of the macOS hints, too.
        OnboardingWindow* mac = openFor(onboarding::System::MacOS);
        // Thirteen clicks reach index 13, the first step with a picture.
        for (int i = 0; i < 13; ++i)
            click(mac->nextButton());
        click(langButton(*mac, QStringLiteral("RU")));
        click(langButton(*mac, QStringLiteral("EN")));
        QCOMPARE(mac->titleLabel()->text(), QStringLiteral("macOS: Create Multi-Output Device"));
        QCOMPARE(mac->size(), mac->pageSize());
    }

    // The pictures that ship with the program show at their fitted size.
    void bundledPicturesAreShown() {
        for (const QString& name : kPictures) {
            QImage image(resourcePath(name));
            QVERIFY2(!image.isNull(), qPrintable(name));
            // Twice the 460 x 300 box in both directions, so the fitted size below is exactly
            // half, with no rounding.
            QCOMPARE(image.size(), QSize(920, 600));
        }
        OnboardingWindow* w = openFor(onboarding::System::MacOS);
        for (int i = 0; i < 13; ++i)
            click(w->nextButton());
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(w->imageLabel()->pixmap().size(), QSize(460, 300));
            click(w->nextButton());
        }
    }

    void missingPictureShowsAPlaceholderUntilItAppears() {
        QTemporaryDir empty;
        // Set before the window is created, so none of its picture lookups can find the bundled
        // files.
        setResourceDir(empty.path());
        OnboardingWindow* w = openFor(onboarding::System::MacOS);
        for (int i = 0; i < 13; ++i)
            click(w->nextButton());
        QVERIFY(w->imageLabel()->pixmap().isNull());
        QCOMPARE(w->imageLabel()->text(), QStringLiteral("[screenshot]"));
        QCOMPARE(w->size(), w->pageSize());
        // Nothing was cached: once the file is there, the next visit shows it.
        QImage picture(200, 100, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save(empty.filePath(kPictures[0])));
        // Leaving the step and coming back makes the window look for the file again. The step in
        // between has no file yet either, which sets up the broken picture below.
        click(w->nextButton());
        click(w->prevButton());
        // Smaller than the 460 x 300 box, so it is shown at its own size.
        QCOMPARE(w->imageLabel()->pixmap().size(), QSize(200, 100));
        QVERIFY(w->imageLabel()->text().isEmpty());
        // A file that is not a picture is treated as missing.
        QFile broken(empty.filePath(kPictures[1]));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not a picture");
        broken.close();
        click(w->nextButton());
        QCOMPARE(w->imageLabel()->text(), QStringLiteral("[screenshot]"));
    }

    void picturesFitWithoutGrowing_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QSize>("shown");
        QTest::newRow("small") << QSize(300, 200) << QSize(300, 200);
        QTest::newRow("exact") << QSize(460, 300) << QSize(460, 300);
        // The tighter side decides: 300/600 is less than 460/800, so both sides are halved to 400
        // x 300.
        QTest::newRow("4:3") << QSize(800, 600) << QSize(400, 300);
        QTest::newRow("wide") << QSize(920, 500) << QSize(460, 250);
        // The height limits it: 301 x 300/1000 = 90.3, which becomes 90.
        QTest::newRow("tall") << QSize(301, 1000) << QSize(90, 300);
    }
    void picturesFitWithoutGrowing() {
        QFETCH(QSize, size);
        QFETCH(QSize, shown);
        QTemporaryDir dir;
        setResourceDir(dir.path());
        QImage picture(size, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        QVERIFY(picture.save(dir.filePath(kPictures[2])));
        OnboardingWindow* w = open();
        // Calls the loader directly, so the hints of the system the test runs on don't matter.
        const std::optional<QPixmap> first = w->loadImage(kPictures[2]);
        QVERIFY(first);
        QCOMPARE(first->size(), shown);
        // Read once per window: a changed file is not read again.
        QFile::remove(dir.filePath(kPictures[2]));
        const std::optional<QPixmap> second = w->loadImage(kPictures[2]);
        QVERIFY(second);
        // Copies of a QPixmap keep the same cache key until one is changed, so equal keys mean the
        // same picture was handed out, not an equal one loaded anew.
        QCOMPARE(second->cacheKey(), first->cacheKey());
    }

    // Opening from the overlay marks the hints as shown; each opening starts afresh.
    void eachOpeningStartsAfresh() {
        // Replaces the config from init() before open() builds the overlay, so the flag found
        // later was not put there by the test.
        config::saveConfig(util::JsonObject{});
        OnboardingWindow* first = open();
        click(first->nextButton());
        click(langButton(*first, QStringLiteral("UA")));
        // Drops the cached copy, so the next load shows what was really saved.
        config::resetConfigCache();
        QVERIFY(config::loadConfig().value(u"onboarding_shown").toBool());
        OnboardingWindow* second = open();
        QVERIFY(second != first);
        QCOMPARE(second->step(), 0);
        QCOMPARE(second->lang(), QStringLiteral("EN"));
        // The first window stays open and keeps its step; the second does not reuse or reset it.
        QCOMPARE(first->step(), 1);
    }
};

// Supplies main() with the application object that widgets need. The moc include after it is
// required because a Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(TestOnboarding)
#include "test_onboarding.moc"
