/*
 * Drives the onboarding window through real mouse clicks and reads back its labels, colours, sizes
 * and pictures. Each test gets a fresh data directory and saved config, then builds the overlay on
 * the first call that needs it, so config and resource settings made earlier in the test are in
 * place before any window exists. Step numbers in the code count from 0 while the counter on
 * screen counts from 1. The resource directory is shared by the whole process, so it is set again
 * after each test.
 */
#include "core/config/ConfigStore.h"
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

// Reads the colour from the Window role of the widget's palette, as "#rrggbb" text, so it compares
// directly with the theme constants turned into QString.
QString background(QWidget* w) {
    return w->palette().color(QPalette::Window).name();
}

// The window's expected place: centred on the overlay, halves rounded down.
QRect centredOn(const QWidget& app, QSize size) {
    const QRect a = app.geometry();
    // Each half is rounded before subtracting, and the expected value must round the same way: 400
    // and 381 give 200 - 190 = 10, while (400 - 381) / 2 would give 9.
    return QRect(a.x() + a.width() / 2 - size.width() / 2, a.y() + a.height() / 2 - size.height() / 2, size.width(),
                 size.height());
}

void click(LabelButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
}

// Returns null for a code with no button. Callers use the result directly, so pass only codes that
// the window offers.
LabelButton* langButton(OnboardingWindow& w, const QString& code) {
    for (const auto& [c, button] : w.langButtons())
        if (c == code)
            return button;
    return nullptr;
}

// The order matters: entry 0 belongs to step 13, the first one with a picture, and entry 1 to step
// 14.
const QString kPictures[] = {QStringLiteral("photo_2026-03-07_18-12-12.png"),
                             QStringLiteral("photo_2026-03-07_18-12-17.png"),
                             QStringLiteral("photo_2026-03-07_18-12-20.png")};

} // namespace

// The numbers 13, 16 and 17 in these tests follow from the list of steps: indices 0 to 16, with
// pictures at 13, 14 and 15. Adding or moving a step means changing them together.
class TestOnboarding : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_dir;
    std::unique_ptr<AssistantApp> m_app;

    AssistantApp& app() {
        if (!m_app) {
            m_app = std::make_unique<AssistantApp>(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9"));
            m_app->show();
        }
        return *m_app;
    }
    // Takes the last match because windows from earlier calls may still be children of the
    // overlay. Returns null if there is none.
    OnboardingWindow* open() {
        app().openOnboarding();
        const auto windows = app().findChildren<OnboardingWindow*>();
        return windows.isEmpty() ? nullptr : windows.last();
    }

private Q_SLOTS:
    // Qt Test runs this before every test function and every data row, so rows share neither
    // config nor overlay.
    void init() {
        m_dir = std::make_unique<test::TempDataDir>();
        config::saveConfig(util::JsonObject{{QStringLiteral("onboarding_shown"), true}});
    }
    void cleanup() {
        // The overlay goes first, while its data directory still exists. Qt Test calls this after
        // a failed test too.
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
        QCOMPARE(w->counterLabel()->text(), QStringLiteral("1/17"));
        QCOMPARE(w->titleLabel()->text(), QStringLiteral("Welcome!"));
        QVERIFY(!w->prevButton()->isButtonEnabled());
        QCOMPARE(w->nextButton()->text(), QStringLiteral("Next"));
        // 380 x 240, or taller once when a step of the language needs it (English does at 10 pt).
        QVERIFY(w->stepHeight(false) >= 240);
        QCOMPARE(w->geometry(), centredOn(app(), QSize(380, w->stepHeight(false))));
        QCOMPARE(w->descLabel()->width(), 340);
        QCOMPARE(background(langButton(*w, QStringLiteral("EN"))), QString(ACCENT_DEEP));
        QCOMPARE(background(langButton(*w, QStringLiteral("RU"))), QString(INK_700));
        QCOMPARE(langButton(*w, QStringLiteral("UA"))->text(), QStringLiteral(" UA "));
        // "Back" on the first step does nothing.
        click(w->prevButton());
        QCOMPARE(w->step(), 0);
    }

    // Forward through all seventeen steps and back again, in each language, with the window sized
    // and centred for each step; "Done" on the last step closes it.
    void pagesThroughEveryLanguage_data() {
        QTest::addColumn<QString>("lang");
        for (const QString& lang : onboarding::languages())
            QTest::newRow(qPrintable(lang)) << lang;
    }
    void pagesThroughEveryLanguage() {
        QFETCH(QString, lang);
        // QPointer turns null when the window is destroyed, which is what the last check of this
        // test waits for.
        QPointer<OnboardingWindow> w = open();
        click(langButton(*w, lang));
        QCOMPARE(background(langButton(*w, lang)), QString(ACCENT_DEEP));
        const auto& steps = onboarding::steps(lang);
        // A failed comparison returns from this lambda only: the test is marked as failed, but the
        // paging loops go on.
        auto check = [&](int i) {
            const onboarding::HintStep& step = steps[static_cast<size_t>(i)];
            QCOMPARE(w->step(), i);
            QCOMPARE(w->titleLabel()->text(), step.title);
            QCOMPARE(w->descLabel()->text(), step.desc);
            QCOMPARE(w->counterLabel()->text(), QStringLiteral("%1/17").arg(i + 1));
            QSize size = step.image.isEmpty() ? QSize(380, 240) : QSize(520, 520);
            // Taller only when a step of the language needs it, then the same for all its steps.
            QVERIFY(w->stepHeight(!step.image.isEmpty()) >= size.height());
            size.setHeight(w->stepHeight(!step.image.isEmpty()));
            QCOMPARE(w->geometry(), centredOn(app(), size));
            // Applies any pending layout now, since no event loop runs between the click and the
            // position check below.
            w->layout()->activate();
            // The description must end above the bar that holds the counter. Geometry is relative
            // to the parent widget, so this needs both to have the same parent.
            QVERIFY(w->descLabel()->geometry().bottom() < w->counterLabel()->parentWidget()->geometry().top());
            QCOMPARE(w->descLabel()->width(), size.width() - 40);
            QCOMPARE(w->imageLabel()->pixmap().isNull(), step.image.isEmpty());
            if (step.image.isEmpty())
                QVERIFY(w->imageLabel()->text().isEmpty());
            QCOMPARE(w->prevButton()->isButtonEnabled(), i > 0);
            QCOMPARE(w->nextButton()->text(), i == 16 ? QStringLiteral("Done") : QStringLiteral("Next"));
        };
        for (int i = 0; i < 17; ++i) {
            check(i);
            if (i < 16)
                click(w->nextButton());
        }
        // Clicks before checking, because step 16 was already checked on the way forward: i = 16
        // checks step 15, and i = 1 checks step 0.
        for (int i = 16; i > 0; --i) {
            click(w->prevButton());
            check(i - 1);
        }
        for (int i = 0; i < 16; ++i)
            click(w->nextButton());
        click(w->nextButton()); // "Done"
        // Retries while events are processed, so the window may be deleted some time after the
        // click.
        QTRY_VERIFY(w.isNull());
    }

    void languageSwitchKeepsTheStep() {
        OnboardingWindow* w = open();
        // Eight clicks from step 0 reach index 8, shown as "9/17".
        for (int i = 0; i < 8; ++i)
            click(w->nextButton());
        click(langButton(*w, QStringLiteral("RU")));
        QCOMPARE(w->counterLabel()->text(), QStringLiteral("9/17"));
        QCOMPARE(w->titleLabel()->text(), QStringLiteral("Чат-сессии"));
        click(langButton(*w, QStringLiteral("UA")));
        QCOMPARE(w->titleLabel()->text(), QStringLiteral("Чат-сесії"));
        QCOMPARE(background(langButton(*w, QStringLiteral("RU"))), QString(INK_700));
        // From a picture step, too.
        for (int i = 0; i < 5; ++i)
            click(w->nextButton());
        // Index 8 plus five clicks is 13, the first picture step, so the switch must keep both the
        // step and the larger window.
        click(langButton(*w, QStringLiteral("EN")));
        QCOMPARE(w->titleLabel()->text(), QStringLiteral("macOS: Create Multi-Output Device"));
        QCOMPARE(w->size(), QSize(520, 520));
    }

    // The pictures that ship with the program show at their fitted size.
    void bundledPicturesAreShown() {
        for (const QString& name : kPictures) {
            QImage image(resourcePath(name));
            QVERIFY2(!image.isNull(), qPrintable(name));
            QCOMPARE(image.size(), QSize(920, 600));
        }
        OnboardingWindow* w = open();
        for (int i = 0; i < 13; ++i)
            click(w->nextButton());
        for (int i = 0; i < 3; ++i) {
            // 920 x 600 is exactly twice the 460 x 300 picture area, so each picture is halved.
            QCOMPARE(w->imageLabel()->pixmap().size(), QSize(460, 300));
            click(w->nextButton());
        }
    }

    void missingPictureShowsAPlaceholderUntilItAppears() {
        QTemporaryDir empty;
        setResourceDir(empty.path());
        OnboardingWindow* w = open();
        for (int i = 0; i < 13; ++i)
            click(w->nextButton());
        QVERIFY(w->imageLabel()->pixmap().isNull());
        QCOMPARE(w->imageLabel()->text(), QStringLiteral("[screenshot]"));
        QCOMPARE(w->size(), QSize(520, 520));
        // Nothing was cached: once the file is there, the next visit shows it.
        QImage picture(200, 100, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save(empty.filePath(kPictures[0])));
        // Leaving and coming back makes the window look for the file again. The visit to step 14
        // in between finds no file there either.
        click(w->nextButton());
        click(w->prevButton());
        QCOMPARE(w->imageLabel()->pixmap().size(), QSize(200, 100));
        QVERIFY(w->imageLabel()->text().isEmpty());
        // A file that is not a picture is treated as missing.
        QFile broken(empty.filePath(kPictures[1]));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not a picture");
        broken.close();
        // Step 14 now has a file that cannot be decoded. The placeholder must also replace the
        // picture just shown on step 13.
        click(w->nextButton());
        QCOMPARE(w->imageLabel()->text(), QStringLiteral("[screenshot]"));
    }

    void picturesFitWithoutGrowing_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QSize>("shown");
        QTest::newRow("small") << QSize(300, 200) << QSize(300, 200);
        QTest::newRow("exact") << QSize(460, 300) << QSize(460, 300);
        // The smaller ratio wins: 460 / 800 = 0.575 and 300 / 600 = 0.5, so both sides are halved.
        QTest::newRow("4:3") << QSize(800, 600) << QSize(400, 300);
        QTest::newRow("wide") << QSize(920, 500) << QSize(460, 250);
        // The height decides: 300 / 1000 = 0.3, and 301 * 0.3 = 90.3 becomes 90.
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
        const std::optional<QPixmap> first = w->loadImage(kPictures[2]);
        QVERIFY(first);
        QCOMPARE(first->size(), shown);
        // Read once per window: a changed file is not read again.
        QFile::remove(dir.filePath(kPictures[2]));
        const std::optional<QPixmap> second = w->loadImage(kPictures[2]);
        QVERIFY(second);
        // Equal cache keys mean the same pixmap data, not just equal pixels. With the file
        // removed, it can only come from memory.
        QCOMPARE(second->cacheKey(), first->cacheKey());
    }

    // Opening from the overlay marks the hints as shown; each opening starts afresh.
    void eachOpeningStartsAfresh() {
        // Replaces the config from init(), which already has the flag set, so the check below
        // proves that opening the window stored it.
        config::saveConfig(util::JsonObject{});
        OnboardingWindow* first = open();
        click(first->nextButton());
        click(langButton(*first, QStringLiteral("UA")));
        // Drops the copy in memory so that the next load has to read what was saved.
        config::resetConfigCache();
        QVERIFY(config::loadConfig().value(u"onboarding_shown").toBool());
        OnboardingWindow* second = open();
        QVERIFY(second != first);
        QCOMPARE(second->step(), 0);
        QCOMPARE(second->lang(), QStringLiteral("EN"));
        // The first window is neither reused nor reset: it stays at step 1, and its switch to UA
        // does not carry over to the second.
        QCOMPARE(first->step(), 1);
    }
};

// Supplies main() with an application object. The .moc include after it is needed because the
// Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestOnboarding)
#include "test_onboarding.moc"
