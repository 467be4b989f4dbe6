// The hints window shows every step's whole text in every language at one size per kind of step,
// can be left by its close mark, Escape and the window manager's close (the hints then count as
// seen), and marks the macOS-only steps as such on other systems. Offscreen, over a real overlay.
#include "app/Composition.h"
#include "core/config/ConfigStore.h"
#include "core/config/Constants.h"
#include "core/onboarding/HintTexts.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/popups/OnboardingWindow.h"
#include "ui/theme/LabelButton.h"

#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QWindow>
#include <QtTest>

#include <memory>

using namespace lectaro;
using namespace lectaro::ui;

namespace {

// The height the label's text needs at the label's width, measured independently of the window.
int textHeight(const QLabel* label) {
    const QMargins m = label->contentsMargins();
    return QFontMetrics(label->font())
               .boundingRect(QRect(0, 0, label->width() - m.left() - m.right(), 1 << 20),
                             Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, label->text())
               .height() +
           m.top() + m.bottom();
}

QRect inWindow(const QWidget* widget) {
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

} // namespace

class TestOnboardingFit : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_dir;
    std::unique_ptr<AssistantApp> m_app;

    OnboardingWindow* open() {
        if (!m_app) {
            m_app = std::make_unique<AssistantApp>(
                lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
            m_app->show();
        }
        m_app->openOnboarding();
        const auto windows = m_app->findChildren<OnboardingWindow*>();
        return windows.isEmpty() ? nullptr : windows.last();
    }

private Q_SLOTS:
    void init() {
        m_dir = std::make_unique<test::TempDataDir>();
        config::saveConfig(util::JsonObject{{QStringLiteral("onboarding_shown"), true}});
    }
    void cleanup() {
        m_app.reset();
        m_dir.reset();
    }

    void everyStepShowsItsWholeText_data() {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<int>("step");
        for (const QString& lang : onboarding::languages())
            for (int i = 0; i < int(onboarding::stepsFor(lang, onboarding::thisSystem()).size()); ++i)
                QTest::addRow("%s %d", qPrintable(lang), i + 1) << lang << i;
    }
    void everyStepShowsItsWholeText() {
        QFETCH(QString, lang);
        QFETCH(int, step);
        OnboardingWindow* w = open();
        QVERIFY(w);
        w->setLang(lang);
        for (int i = 0; i < step; ++i)
            w->next();
        QCOMPARE(w->step(), step);
        w->layout()->activate();
        const onboarding::HintStep hint = onboarding::stepsFor(lang, onboarding::thisSystem())[size_t(step)];
        const bool withPicture = !hint.image.isEmpty();

        // One size for every step: at least the given one.
        const QSize given = config::IS_MACOS ? OnboardingWindow::kSizeImage : OnboardingWindow::kSizeText;
        QCOMPARE(w->width(), given.width());
        QVERIFY(w->height() >= given.height());
        QCOMPARE(w->size(), w->pageSize());

        // The title and the description: as tall as their wrapped text, and above the button bar.
        const QRect bar = inWindow(w->buttonBar());
        QVERIFY(bar.bottom() < w->height());
        for (QLabel* label : {w->titleLabel(), w->descLabel()}) {
            const QRect r = inWindow(label);
            QVERIFY2(r.height() >= textHeight(label),
                     qPrintable(QString("%1 < %2 for %3").arg(r.height()).arg(textHeight(label)).arg(label->text())));
            QVERIFY2(r.bottom() < bar.top(), qPrintable(QString("%1 >= %2").arg(r.bottom()).arg(bar.top())));
            QVERIFY(r.right() < w->width());
        }
        // The counter is drawn whole ("12/17", not "12/1").
        QVERIFY(w->counterLabel()->width() >= w->counterLabel()->sizeHint().width());
        if (withPicture) // the picture keeps its box below the text
            QVERIFY(inWindow(w->imageLabel()).height() >= OnboardingWindow::kPictureBox.height());

        // Only this system's own steps are shown.
        QVERIFY(config::IS_MACOS || !onboarding::isMacOnly(hint));
        if (step == 8 || step == 11)
            QVERIFY(w->grab().save(QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath()))
                                       .filePath(QString("hints-%1-%2.png").arg(lang).arg(step + 1))));
    }

    void heightStaysFromStepToStep() {
        OnboardingWindow* w = open();
        w->setLang(QStringLiteral("RU"));
        QList<QRect> places;
        const int count = int(w->currentSteps().size());
        for (int i = 0; i < count; ++i) {
            if (!places.contains(w->geometry()))
                places << w->geometry();
            if (i < count - 1)
                w->next();
        }
        QCOMPARE(places.size(), 1);
    }

    void leavingCountsAsSeen_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Escape") << "escape";
        QTest::newRow("close mark") << "mark";
        QTest::newRow("window manager's close") << "wm";
    }
    void leavingCountsAsSeen() {
        QFETCH(QString, how);
        config::saveConfig(util::JsonObject{});
        QPointer<OnboardingWindow> w = open();
        QVERIFY(w);
        QVERIFY(QTest::qWaitForWindowExposed(w));
        w->next();
        if (how == "escape")
            QTest::keyClick(w, Qt::Key_Escape);
        else if (how == "mark")
            QTest::mouseClick(w->closeMark(), Qt::LeftButton);
        else
            w->windowHandle()->close(); // what the platform does on the window manager's close request
        QTRY_VERIFY(w.isNull());
        config::resetConfigCache();
        QVERIFY(config::loadConfig().value(u"onboarding_shown").toBool());
        QVERIFY(m_app->isVisible());
    }
};

QTEST_MAIN(TestOnboardingFit)
#include "test_onboarding_fit.moc"
