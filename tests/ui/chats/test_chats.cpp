#include "DocxFixture.h"
#include "app/Composition.h"
#include "core/config/ConfigStore.h"
#include "core/library/Library.h"
#include "core/storage/HistoryDb.h"
#include "core/storage/Sqlite.h"
#include "core/util/Json.h"
#include "support/DbLockHolder.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/ChatsSidebar.h"
#include "ui/overlay/RenameChatDialog.h"
#include "ui/overlay/TextArea.h"
#include "ui/settings/SettingsCanvases.h"
#include "ui/settings/SettingsWindow.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"

#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTextBlock>
#include <QtTest>

#include <future>

#include <sys/stat.h>

using namespace lectaro;
using namespace lectaro::ui;

namespace {

QString background(QWidget* w) {
    return w->palette().color(QPalette::Window).name();
}
QString foreground(QWidget* w) {
    return w->palette().color(QPalette::WindowText).name();
}

storage::HistoryDb db() {
    return storage::HistoryDb(config::historyDbPath());
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestChats : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_dir;
    std::unique_ptr<AssistantApp> m_app;
    QList<AssistantApp::FileDialogRequest> m_dialogs;
    QString m_dialogAnswer;

    AssistantApp& app() {
        if (!m_app)
            start();
        return *m_app;
    }
    void start() {
        m_app = std::make_unique<AssistantApp>(
            lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        m_app->setFileDialogHook([this](const AssistantApp::FileDialogRequest& request) {
            m_dialogs << request;
            return m_dialogAnswer;
        });
        m_app->show();
    }
    // The orderly close (the chat is saved), then the window goes and its queued writes finish.
    void stop() {
        m_app->doClose();
        m_app.reset();
        config::resetConfigCache();
    }
    void restart() {
        stop();
        start();
    }
    void fillChat(const QString& words, std::optional<answering::AnswerLatency> latency = std::nullopt) {
        AssistantApp& a = app();
        a.transcriptArea()->setPlainText(QStringLiteral("  transcript of ") + words + QStringLiteral("  "));
        a.appendQa(QStringLiteral("\nQ: question about ") + words + QStringLiteral("?\n"), QStringLiteral("question"));
        a.showAnswer(QStringLiteral("answer about ") + words + QStringLiteral(" [EXAMPLE] an example"));
        a.chatSession().addPair(QStringLiteral("question about ") + words + QStringLiteral("?"),
                                QStringLiteral("answer about ") + words, latency);
        a.contextArea()->setPlainText(QStringLiteral("notes on ") + words);
    }
    QString newChatAndWait() {
        AssistantApp& a = app();
        const int before = static_cast<int>(a.chatList().size());
        QTest::mouseClick(a.chatsSidebar()->newButton(), Qt::LeftButton);
        [&] { QTRY_COMPARE(static_cast<int>(a.chatList().size()), before + 1); }();
        [&] { QTRY_VERIFY(a.currentSessionId().has_value()); }();
        return *a.currentSessionId();
    }
    // "Delete" in the question a delete asks.
    void pressDelete() {
        AssistantApp& a = app();
        QTRY_VERIFY(a.deleteConfirmation());
        QPushButton* remove = nullptr;
        for (QAbstractButton* b : a.deleteConfirmation()->buttons())
            if (b->text() == QStringLiteral("Delete"))
                remove = qobject_cast<QPushButton*>(b);
        QVERIFY(remove);
        remove->click();
    }
    void switchAndWait(const QString& id) {
        AssistantApp& a = app();
        QTest::mouseClick(a.chatsSidebar()->item(id)->nameLabel(), Qt::LeftButton);
        QTRY_COMPARE(a.currentSessionId(), std::optional<QString>(id));
    }

private Q_SLOTS:
    void init() {
        m_dir = std::make_unique<test::TempDataDir>();
        m_dialogs.clear();
        m_dialogAnswer.clear();
    }
    void cleanup() {
        m_app.reset();
        m_dir.reset();
    }

    // ---- Start and restart ---------------------------------------------------------------------------

    void firstStartShowsChatOneHighlighted() {
        AssistantApp& a = app();
        QCOMPARE(a.chatList().size(), size_t(1));
        QCOMPARE(a.chatList()[0].name, QStringLiteral("Chat 1"));
        QCOMPARE(a.currentSessionId(), std::optional<QString>(a.chatList()[0].id));
        ChatItem* item = a.chatsSidebar()->item(a.chatList()[0].id);
        QVERIFY(item);
        QCOMPARE(item->nameLabel()->text(), QStringLiteral("Chat 1"));
        QCOMPARE(background(item), QString(SIDEBAR_ACTIVE));
        QCOMPARE(background(item->indicator()), QString(ACCENT));
        QCOMPARE(foreground(item->nameLabel()), QString(ACCENT));
        QCOMPARE(item->deleteLabel()->text(), QString());
        QCOMPARE(item->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(db().listChatSessions().size(), size_t(1));
    }

    // A stored chat is drawn as the live one was: each line's colour, the folded example and its
    // fold line that still works, the dim notes, whether examples were folded or open.
    void storedChatLooksAsItWasWritten_data() {
        QTest::addColumn<bool>("collapse");
        QTest::newRow("examples folded") << true;
        QTest::newRow("examples open") << false;
    }
    void storedChatLooksAsItWasWritten() {
        QFETCH(bool, collapse);
        AssistantApp& a = app();
        config::Settings settings = a.userSettings();
        settings.collapseExamples = collapse;
        a.setUserSettings(settings);
        auto looks = [&a] {
            QStringList lines;
            for (QTextBlock b = a.textArea()->document()->begin(); b.isValid(); b = b.next()) {
                if (b.text().isEmpty())
                    continue;
                QTextCursor c(b);
                c.movePosition(QTextCursor::Right, QTextCursor::KeepAnchor);
                lines << QStringLiteral("%1 | %2 | %3")
                             .arg(b.text(), c.charFormat().foreground().color().name(),
                                  b.isVisible() ? QStringLiteral("shown") : QStringLiteral("hidden"));
            }
            return lines;
        };
        const QString first = *a.currentSessionId();
        a.appendQa(QStringLiteral("\nQ: what is a cell?\n"), QStringLiteral("question"));
        a.showAnswer(QStringLiteral("The unit of life.\nSecond line. [EXAMPLE] >>> import cells\n>>> cells.count()"));
        a.chatSession().addPair(QStringLiteral("what is a cell?"), QStringLiteral("The unit of life."), std::nullopt);
        a.showError(QStringLiteral("Transcribe error: the service is busy"));
        a.appendQa(QStringLiteral("\n[Regen]: what is a cell?\n"), QStringLiteral("question"));
        a.showAnswer(QStringLiteral("A cell is the smallest unit of life."));
        const QStringList live = looks();
        QVERIFY2(live.contains(QStringLiteral("Q: what is a cell? | ") + QString(ACCENT) + QStringLiteral(" | shown")),
                 qPrintable(live.join('\n')));
        QVERIFY(live.contains(QStringLiteral(">>> import cells | ") + QString(GOLD) +
                              (collapse ? QStringLiteral(" | hidden") : QStringLiteral(" | shown"))));

        newChatAndWait();
        switchAndWait(first);
        QCOMPARE(looks(), live);
        QVERIFY(a.grab().save(
            QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath()))
                .filePath(QString::fromLatin1(collapse ? "stored-chat-folded.png" : "stored-chat-open.png"))));
        // The fold line works as it did.
        QCOMPARE(a.answerLog().isExampleHidden(1), collapse);
        a.toggleExample(1);
        QCOMPARE(a.answerLog().isExampleHidden(1), !collapse);
        QVERIFY(a.textArea()->toPlainText().contains(collapse ? QStringLiteral("  vvv [EXAMPLE]")
                                                              : QStringLiteral("  >>> [EXAMPLE]")));
        QVERIFY(looks().contains(QStringLiteral(">>> import cells | ") + QString(GOLD) +
                                 (collapse ? QStringLiteral(" | shown") : QStringLiteral(" | hidden"))));
    }

    void restartShowsTheChatShownLast() {
        fillChat(QStringLiteral("atoms"));
        AssistantApp& a = app();
        const QString first = *a.currentSessionId();
        const QString second = newChatAndWait();
        QCOMPARE(a.chatList().front().id, second);
        QCOMPARE(a.transcriptArea()->toPlainText(), QString());
        QCOMPARE(a.contextArea()->toPlainText(), QString());
        QVERIFY(a.sessionQaPairs().empty());
        fillChat(QStringLiteral("cells"));

        // Switching away and back shows the first chat as it was, its answers drawn as they were written.
        switchAndWait(first);
        QCOMPARE(a.transcriptArea()->toPlainText(), QStringLiteral("transcript of atoms"));
        QVERIFY(a.textArea()->toPlainText().contains(QStringLiteral("A: answer about atoms")));
        QVERIFY(a.textArea()->toPlainText().contains(QStringLiteral("an example"))); // folded text was saved too
        QCOMPARE(a.contextArea()->toPlainText(), QStringLiteral("notes on atoms"));
        QCOMPARE(a.sessionQaPairs().size(), size_t(1));
        QCOMPARE(a.exampleCounter(), 1);
        QVERIFY(!a.lastAnswer().has_value());
        QVERIFY(a.chatsSidebar()->item(first)->isCurrent());
        QVERIFY(!a.chatsSidebar()->item(second)->isCurrent());

        // The other chat is more recently updated, yet the one shown last comes back.
        stop();
        db().renameChatSession(second, QStringLiteral("newer"));
        start();
        AssistantApp& b = app();
        QCOMPARE(b.currentSessionId(), std::optional<QString>(first));
        QCOMPARE(b.transcriptArea()->toPlainText(), QStringLiteral("transcript of atoms"));
        QVERIFY(b.textArea()->toPlainText().contains(QStringLiteral("answer about atoms")));
        QCOMPARE(b.contextArea()->toPlainText(), QStringLiteral("notes on atoms"));
        QCOMPARE(b.chatsSidebar()->itemIds(), (QStringList{second, first}));
        QVERIFY(b.chatsSidebar()->item(first)->isCurrent());

        // That chat deleted: the most recently updated one is shown.
        stop();
        db().deleteChatSession(first);
        start();
        QCOMPARE(app().currentSessionId(), std::optional<QString>(second));
        QCOMPARE(app().transcriptArea()->toPlainText(), QStringLiteral("transcript of cells"));
        app().storageWorker().waitIdle();
        config::resetConfigCache();
        QCOMPARE(config::loadConfig().value(u"last_chat_session_id").toString(), second);
    }

    void chatPresetIsUsedAndWrittenToConfig() {
        const storage::NewChatSession law = db().createChatSession();
        db().saveChatSession(law.id, QStringLiteral("t"), {}, {}, {}, {}, QStringLiteral("law"),
                             QStringLiteral("custom"));
        AssistantApp& a = app();
        QCOMPARE(a.currentSessionId(), std::optional<QString>(law.id));
        QCOMPARE(a.userSettings().presetId, QStringLiteral("law"));
        QCOMPARE(a.userSettings().customPrompt, QStringLiteral("custom"));
        a.storageWorker().waitIdle();
        config::resetConfigCache();
        QCOMPARE(config::loadConfig().value(u"preset_id").toString(), QStringLiteral("law"));
        // A new chat keeps the preset in force, and saves it with the chat.
        const QString fresh = newChatAndWait();
        restart();
        app().storageWorker().waitIdle();
        QCOMPARE(db().loadChatSession(fresh)->presetId, QStringLiteral("law"));
    }

    // A chat switch applied while the database is busy, then settings saved: config.json ends with
    // the settings saved last and the preset the chat brought, whatever the database does after.
    void chatSwitchRacingASettingsSaveKeepsTheNewestSettings() {
        const storage::NewChatSession law = db().createChatSession();
        db().saveChatSession(law.id, QStringLiteral("t"), {}, {}, {}, {}, QStringLiteral("law"), {});
        AssistantApp& a = app();
        const QString other = newChatAndWait();
        QVERIFY(other != law.id);
        a.storageWorker().waitIdle();

        // The database work queued behind the switch's read waits until released.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        QTest::mouseClick(a.chatsSidebar()->item(law.id)->nameLabel(), Qt::LeftButton);
        a.storageWorker().post([released] { released.wait(); });
        QTRY_COMPARE(a.currentSessionId(), std::optional<QString>(law.id));
        QCOMPARE(a.userSettings().presetId, QStringLiteral("law"));

        a.openSettings();
        QPointer<SettingsWindow> w = a.findChildren<SettingsWindow*>().last();
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(118, 10),
                          w->fontSizeSlider()->mapToGlobal(QPointF(118, 10)), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(w->fontSizeSlider(), &press);
        QCOMPARE(w->fontSizeLabel()->text(), QStringLiteral("14px"));
        QTest::mouseClick(w->saveButton(), Qt::LeftButton);
        QTRY_VERIFY(w.isNull());
        QCOMPARE(a.fontSize(), 14);

        release.set_value();
        a.storageWorker().waitIdle();
        config::resetConfigCache();
        const util::JsonObject stored = config::loadConfig();
        QCOMPARE(stored.value(u"font_size").toInt(), 14);
        QCOMPARE(stored.value(u"preset_id").toString(), QStringLiteral("law"));
        QCOMPARE(stored.value(u"last_chat_session_id").toString(), law.id);
    }

    // "+ New" while the database is busy: the new chat is current at once, and an answer and the
    // close that follow before its row exists are saved under it.
    void answerAndCloseRightAfterNewAreSaved() {
        AssistantApp& a = app();
        const QString first = *a.currentSessionId();
        a.storageWorker().waitIdle();
        std::promise<void> release;
        a.storageWorker().post([busy = release.get_future().share()] { busy.wait(); });
        QTest::mouseClick(a.chatsSidebar()->newButton(), Qt::LeftButton);
        const std::optional<QString> fresh = a.currentSessionId();
        QVERIFY(fresh && !fresh->isEmpty() && *fresh != first);
        fillChat(QStringLiteral("tides"));
        a.doClose();
        release.set_value();
        a.storageWorker().waitIdle();
        const std::optional<storage::ChatSession> stored = db().loadChatSession(*fresh);
        QVERIFY2(stored.has_value(), "the new chat's row was not made");
        QCOMPARE(stored->transcript, QStringLiteral("transcript of tides"));
        QCOMPARE(stored->sessionQaPairs.size(), size_t(1));
        QCOMPARE(stored->sessionQaPairs[0].answer, QStringLiteral("answer about tides"));
    }

    // A turn of the wheel is one write of config.json, once the wheel is still.
    void ctrlWheelWritesOnceWhenTheWheelStops() {
        AssistantApp& a = app();
        a.settingsWriter().flush();
        config::resetConfigCache();
        const QByteArray before = readAll(config::configPath());
        for (int i = 0; i < 3; ++i)
            a.onCtrlScroll(120);
        QCOMPARE(a.fontSize(), 13);
        QVERIFY(a.settingsWriter().fontSizePending());
        QCOMPARE(readAll(config::configPath()), before); // nothing written while the wheel turns
        QTRY_VERIFY(!a.settingsWriter().fontSizePending());
        config::resetConfigCache();
        QCOMPARE(config::loadConfig().value(u"font_size").toInt(), 13);
    }

    // ---- Saving ----------------------------------------------------------------------------------------

    void runOfAnswersSavesOnceAfterTheLast() {
        AssistantApp& a = app();
        storage::SqliteConnection counter = storage::SqliteConnection::open(config::historyDbPath(), 5000);
        QVERIFY(counter.exec("CREATE TABLE saves (n INTEGER); INSERT INTO saves VALUES (0);"
                             "CREATE TRIGGER count_saves AFTER UPDATE ON chat_sessions "
                             "BEGIN UPDATE saves SET n = n + 1; END;"));
        auto saves = [&counter] {
            storage::SqliteStatement s = counter.prepare("SELECT n FROM saves");
            return s.step() == storage::SqliteStatement::Step::Row ? s.int64(0) : -1;
        };
        a.transcriptArea()->setPlainText(QStringLiteral("words"));
        for (int i = 0; i < 3; ++i)
            a.chatSession().scheduleAutosave();
        QVERIFY(a.autosavePending());
        QTRY_VERIFY_WITH_TIMEOUT(!a.autosavePending(), 6000);
        a.storageWorker().waitIdle();
        QCOMPARE(saves(), 1);
        QCOMPARE(db().loadChatSession(*a.currentSessionId())->transcript, QStringLiteral("words"));
    }

    void qaRowsAndSavesWaitForALockOffTheWindow() {
        AssistantApp& a = app();
        a.storageWorker().waitIdle();
        test::DbLockHolder lock(config::historyDbPath());
        QVERIFY(lock.locked());
        a.chatSession().saveQaHistory(QStringLiteral("q1"), QStringLiteral("a1"), QStringLiteral("en"),
                                      QStringLiteral("ann"));
        a.chatSession().saveQaHistory(QStringLiteral("q2"), QStringLiteral("a2"), QStringLiteral("en"),
                                      QStringLiteral("ann"));
        a.transcriptArea()->setPlainText(QStringLiteral("kept"));
        a.chatSession().scheduleAutosave();
        a.doClose();                              // the close's save queues behind the lock too
        QCOMPARE(a.storageWorker().pending(), 3); // nothing ran, nothing was dropped, the window went on
        lock.release();
        a.storageWorker().waitIdle();
        const auto rows = db().loadQaHistory(10, 0, QStringLiteral("ann"));
        QCOMPARE(rows.size(), size_t(2));
        QCOMPARE(rows[0].question, QStringLiteral("q2"));
        QCOMPARE(db().loadChatSession(*a.currentSessionId())->transcript, QStringLiteral("kept"));
    }

    // ---- Sidebar operations -----------------------------------------------------------------------------

    void deleting() {
        AssistantApp& a = app();
        const QString one = *a.currentSessionId();
        const QString two = newChatAndWait();
        const QString three = newChatAndWait();
        // Not the current one: the current stays.
        QTest::mouseClick(a.chatsSidebar()->item(two)->deleteLabel(), Qt::LeftButton);
        QTRY_COMPARE(a.chatList().size(), size_t(2));
        QCOMPARE(a.currentSessionId(), std::optional<QString>(three));
        // The current one: its unsaved content is dropped and the most recently updated other is shown.
        switchAndWait(one);
        a.contextArea()->setPlainText(QStringLiteral("unsaved"));
        switchAndWait(three);
        db().renameChatSession(one, QStringLiteral("renamed elsewhere"));
        a.transcriptArea()->setPlainText(QStringLiteral("never stored"));
        a.deleteChat(three);
        pressDelete(); // a transcript, even one never stored, is asked about first
        QTRY_COMPARE(a.chatList().size(), size_t(1));
        QCOMPARE(a.currentSessionId(), std::optional<QString>(one));
        QCOMPARE(a.contextArea()->toPlainText(), QStringLiteral("unsaved"));
        QCOMPARE(a.transcriptArea()->toPlainText(), QString());
        QVERIFY(!db().loadChatSession(three).has_value());
        QVERIFY(a.chatsSidebar()->item(one)->isCurrent());
        // Never the last one.
        a.deleteChat(one);
        QTRY_COMPARE(a.statusVar(), QStringLiteral("Cannot delete last chat"));
        QCOMPARE(db().listChatSessions().size(), size_t(1));
        QTRY_COMPARE_WITH_TIMEOUT(a.statusVar(), QStringLiteral("Listening..."), 3000);
    }

    // A chat that holds answers goes only after the user confirms; Cancel keeps it whole.
    void deletingAChatWithAnswersAsksFirst() {
        AssistantApp& a = app();
        const QString one = *a.currentSessionId();
        fillChat(QStringLiteral("atoms")); // the current chat's answer, not stored yet
        const QString two = newChatAndWait();
        QTest::mouseClick(a.chatsSidebar()->item(one)->deleteLabel(), Qt::LeftButton);
        QTRY_VERIFY(a.deleteConfirmation());
        QMessageBox* box = a.deleteConfirmation();
        QCOMPARE(box->text(), QStringLiteral("Delete \"Chat 1\" and its answer, its transcript and its notes? This "
                                             "cannot be undone."));
        QCOMPARE(box->defaultButton(), box->button(QMessageBox::Cancel));
        QVERIFY(box->grab().save(
            QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath())).filePath("chat-delete-confirm.png")));
        box->button(QMessageBox::Cancel)->click();
        QTRY_VERIFY(!a.deleteConfirmation());
        a.storageWorker().waitIdle();
        QCOMPARE(db().listChatSessions().size(), size_t(2));
        QCOMPARE(db().loadChatSession(one)->sessionQaPairs.size(), size_t(1));

        // The current chat's answers count before they are stored; "Delete" removes it.
        switchAndWait(one);
        a.chatSession().addPair(QStringLiteral("second question?"), QStringLiteral("second answer"), std::nullopt);
        a.deleteChat(one);
        QTRY_VERIFY(a.deleteConfirmation());
        QCOMPARE(a.deleteConfirmation()->text(),
                 QStringLiteral("Delete \"Chat 1\" and its 2 answers, its transcript and its notes? This cannot be "
                                "undone."));
        pressDelete();
        QTRY_COMPARE(a.chatList().size(), size_t(1));
        QCOMPARE(a.currentSessionId(), std::optional<QString>(two));
        QVERIFY(!db().loadChatSession(one).has_value());
    }

    // A chat of notes alone is asked about too. After a delete the list moves up under the pointer:
    // the next chat's "×" is neither shown there nor pressed by a second click on the same spot.
    void deletingLeavesNoCrossUnderThePointer() {
        AssistantApp& a = app();
        a.setGeometry(100, 120, 700, 600);
        QVERIFY(QTest::qWaitForWindowExposed(&a));
        const QString one = *a.currentSessionId();
        a.contextArea()->setPlainText(QStringLiteral("50 pages of loaded notes"));
        const QString two = newChatAndWait();
        const QString three = newChatAndWait();
        const QString four = newChatAndWait();
        QCOMPARE(a.chatsSidebar()->itemIds(), (QStringList{four, three, two, one}));

        // Notes are asked about; Cancel keeps them.
        a.deleteChat(one);
        QTRY_VERIFY(a.deleteConfirmation());
        QCOMPARE(a.deleteConfirmation()->text(),
                 QStringLiteral("Delete \"Chat 1\" and its notes? This cannot be undone."));
        a.deleteConfirmation()->button(QMessageBox::Cancel)->click();
        QTRY_VERIFY(!a.deleteConfirmation());

        // "×" of the empty chat "three", reached by moving there: it goes at once.
        QLabel* cross = a.chatsSidebar()->item(three)->deleteLabel();
        const QPoint spot = cross->rect().center();
        const QPoint global = cross->mapToGlobal(spot);
        QTest::mouseMove(cross, spot);
        QTRY_COMPARE(cross->text(), QStringLiteral("\u00d7"));
        QTest::mouseClick(cross, Qt::LeftButton, {}, spot);
        QTRY_COMPARE(a.chatsSidebar()->itemIds(), (QStringList{four, two, one}));
        // "two" now lies under the pointer, which has not moved: no "×" there, and a second click deletes nothing.
        ChatItem* under = a.chatsSidebar()->item(two);
        QLabel* next = under->deleteLabel();
        QCOMPARE(next->mapToGlobal(spot), global);
        QCOMPARE(next->text(), QString());
        QVERIFY(a.grab().save(
            QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath())).filePath("chat-delete-pointer.png")));
        QTest::mouseClick(next, Qt::LeftButton, {}, spot);
        a.storageWorker().waitIdle();
        QCoreApplication::processEvents();
        a.storageWorker().waitIdle();
        QCOMPARE(a.chatsSidebar()->itemIds(), (QStringList{four, two, one}));
        QVERIFY(db().loadChatSession(two).has_value());
        // Once the pointer moves, the "×" is there again and works.
        QTest::mouseMove(next, spot + QPoint(1, 0));
        QTRY_COMPARE(next->text(), QStringLiteral("\u00d7"));
        QTest::mouseClick(next, Qt::LeftButton, {}, spot + QPoint(1, 0));
        QTRY_COMPARE(a.chatsSidebar()->itemIds(), (QStringList{four, one}));
    }

    void renameDialog() {
        AssistantApp& a = app();
        a.setGeometry(100, 120, 700, 600);
        const QString one = *a.currentSessionId();
        const QString two = newChatAndWait();
        QTest::mouseDClick(a.chatsSidebar()->item(one)->nameLabel(), Qt::LeftButton);
        QTRY_VERIFY(a.renameDialog());
        RenameChatDialog* dialog = a.renameDialog();
        QCOMPARE(dialog->size(), QSize(280, 90));
        QCOMPARE(dialog->pos(), QPoint(a.x() + a.width() / 2 - 140, a.y() + a.height() / 2 - 45));
        QVERIFY(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(dialog->field()->text(), QStringLiteral("Chat 1"));
        QCOMPARE(dialog->field()->selectedText(), QStringLiteral("Chat 1"));
        // Blanks change nothing, and the dialog closes.
        dialog->field()->setText(QStringLiteral("   "));
        QTest::keyClick(dialog->field(), Qt::Key_Return);
        QTRY_VERIFY(!a.renameDialog());
        a.storageWorker().waitIdle();
        QCOMPARE(db().loadChatSession(one)->name, QStringLiteral("Chat 1"));
        // Escape closes without change.
        a.renameChat(one);
        QTRY_VERIFY(a.renameDialog());
        a.renameDialog()->field()->setText(QStringLiteral("ignored"));
        QTest::keyClick(a.renameDialog()->field(), Qt::Key_Escape);
        QTRY_VERIFY(!a.renameDialog());
        // A new name, trimmed, moves the chat to the top.
        a.renameChat(one);
        QTRY_VERIFY(a.renameDialog());
        a.renameDialog()->field()->setText(QStringLiteral("  Physics  "));
        QTest::mouseClick(a.renameDialog()->okButton(), Qt::LeftButton);
        QTRY_COMPARE(a.chatsSidebar()->itemIds(), (QStringList{one, two}));
        QCOMPARE(a.chatsSidebar()->item(one)->nameLabel()->text(), QStringLiteral("Physics"));
    }

    void itemHoverColours() {
        AssistantApp& a = app();
        const QString one = *a.currentSessionId();
        const QString two = newChatAndWait();
        ChatItem* other = a.chatsSidebar()->item(one);
        QEvent enter(QEvent::Enter);
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(other->nameLabel(), &enter);
        QCOMPARE(background(other), QString(SIDEBAR_HOVER));
        QCOMPARE(foreground(other->nameLabel()), QString(INK_100));
        QCOMPARE(other->deleteLabel()->text(), QStringLiteral("\u00d7"));
        QCOMPARE(foreground(other->deleteLabel()), QString(INK_300));
        QCoreApplication::sendEvent(other->deleteLabel(), &enter);
        QCOMPARE(background(other), QString(SIDEBAR_BG));
        QCOMPARE(foreground(other->deleteLabel()), QString(DANGER_HOV));
        QCoreApplication::sendEvent(other->deleteLabel(), &leave);
        QCOMPARE(other->deleteLabel()->text(), QString());
        QCOMPARE(foreground(other->deleteLabel()), QString(INK_400));
        QCOMPARE(foreground(other->nameLabel()), QString(INK_200));
        // The current item keeps its active colours under the pointer.
        ChatItem* current = a.chatsSidebar()->item(two);
        QCoreApplication::sendEvent(current, &enter);
        QCOMPARE(background(current), QString(SIDEBAR_ACTIVE));
        QCOMPARE(current->deleteLabel()->text(), QStringLiteral("\u00d7"));
        QCoreApplication::sendEvent(current, &leave);
        QCOMPARE(foreground(current->nameLabel()), QString(ACCENT));
        QCOMPARE(background(current->indicator()), QString(ACCENT));
    }

    // ---- Export ------------------------------------------------------------------------------------------

    void exportAfterClearStillWritesThePairs() {
        AssistantApp& a = app();
        a.exportSession();
        QCOMPARE(a.statusVar(), QStringLiteral("Nothing to export"));
        QVERIFY(m_dialogs.isEmpty()); // no dialog for an empty chat

        fillChat(QStringLiteral("waves"));
        a.clearChat();
        m_dialogAnswer = m_dir->filePath(QStringLiteral("out.md"));
        a.exportSession();
        QCOMPARE(m_dialogs.size(), 1);
        const AssistantApp::FileDialogRequest& request = m_dialogs[0];
        QVERIFY(request.save);
        QCOMPARE(request.title, QStringLiteral("Export Session"));
        QCOMPARE(request.proposedName, QStringLiteral("session_export.md"));
        QCOMPARE(request.defaultSuffix, QStringLiteral("md"));
        QCOMPARE(request.filters, (QStringList{QStringLiteral("Markdown (*.md)"), QStringLiteral("Text (*.txt)"),
                                               QStringLiteral("Subtitles (*.srt)"), QStringLiteral("WebVTT (*.vtt)"),
                                               QStringLiteral("JSON (*.json)")}));
        QCOMPARE(a.statusVar(), QStringLiteral("Exported!"));
        QCOMPARE(readAll(m_dialogAnswer), QByteArray("# Q&A Session Export\n\n## Questions & Answers\n\n"
                                                     "### Q1: question about waves?\n\n**A:** answer about waves\n\n"
                                                     "---\n\n"));
        QTRY_COMPARE_WITH_TIMEOUT(a.statusVar(), QStringLiteral("Listening..."), 3000);

        // A place that cannot be written: the message stays.
        m_dialogAnswer = m_dir->filePath(QStringLiteral("no/such/folder/x.md"));
        a.exportSession();
        QVERIFY2(a.statusVar().startsWith(QStringLiteral("Export error: ")), qPrintable(a.statusVar()));
        // Subtitles need pieces heard with their times; this chat has only its pairs.
        m_dialogAnswer = m_dir->filePath(QStringLiteral("pairs-only.srt"));
        a.exportSession();
        QCOMPARE(a.statusVar(), QStringLiteral("Nothing to export"));
        QVERIFY(!QFile::exists(m_dialogAnswer));
        // Cancelled: nothing happens.
        m_dialogAnswer.clear();
        a.setStatusVar(QStringLiteral("Listening..."));
        a.exportSession();
        QCOMPARE(a.statusVar(), QStringLiteral("Listening..."));
    }

    // Pieces heard in a chat keep their times across a restart and export as subtitles and JSON;
    // Markdown stays as it was. A new chat starts without pieces.
    void timedTranscriptSurvivesRestartAndExports() {
        AssistantApp& a = app();
        const std::vector<storage::TranscriptPiece> pieces{{"2026-03-02T09:15:00.250000", 3.5, "Good morning."},
                                                           {"2026-03-02T09:15:04", 2.0, "Waves & more."}};
        for (const storage::TranscriptPiece& piece : pieces)
            a.chatSession().addTranscriptPiece(piece);
        answering::AnswerLatency figures;
        figures.speechEndMs = 0;
        figures.shownMs = 2400;
        fillChat(QStringLiteral("waves"), figures);
        restart();
        AssistantApp& b = app();
        QCOMPARE(b.timedTranscript(), pieces);

        const QByteArray srt = "1\n00:00:00,000 --> 00:00:03,500\nGood morning.\n\n"
                               "2\n00:00:03,750 --> 00:00:05,750\nWaves & more.\n\n";
        m_dialogAnswer = m_dir->filePath(QStringLiteral("lecture.srt"));
        b.exportSession();
        QCOMPARE(b.statusVar(), QStringLiteral("Exported!"));
        QCOMPARE(readAll(m_dialogAnswer), srt);

        m_dialogAnswer = m_dir->filePath(QStringLiteral("lecture.vtt"));
        b.exportSession();
        QCOMPARE(readAll(m_dialogAnswer), QByteArray("WEBVTT\n\n00:00:00.000 --> 00:00:03.500\nGood morning.\n\n"
                                                     "00:00:03.750 --> 00:00:05.750\nWaves &amp; more.\n\n"));

        m_dialogAnswer = m_dir->filePath(QStringLiteral("lecture.json"));
        b.exportSession();
        const std::optional<util::Json> json = util::Json::parse(readAll(m_dialogAnswer));
        QVERIFY(json);
        QCOMPARE((*json)[u"chat"].toString(), QStringLiteral("Chat 1"));
        QCOMPARE((*json)[u"transcript"].array().size(), std::size_t(2));
        QCOMPARE((*json)[u"transcript"].array()[1][u"text"].toString(), QStringLiteral("Waves & more."));
        QCOMPARE((*json)[u"questions"].array().size(), std::size_t(1));
        QCOMPARE((*json)[u"questions"].array()[0][u"question"].toString(), QStringLiteral("question about waves?"));
        QCOMPARE((*json)[u"questions"].array()[0][u"latency"][u"shown_ms"].toDouble(), 2400.0);

        m_dialogAnswer = m_dir->filePath(QStringLiteral("lecture.md"));
        b.exportSession();
        QCOMPARE(readAll(m_dialogAnswer),
                 QByteArray("# Q&A Session Export\n\n## Live Transcript\n\ntranscript of waves\n\n"
                            "## Questions & Answers\n\n"
                            "### Q1: question about waves?\n\n**A:** answer about waves\n\n"
                            "---\n\n"));

        newChatAndWait();
        QVERIFY(b.timedTranscript().empty());
    }

    // ---- Context files -------------------------------------------------------------------------------------

    void loadContextFiles() {
        // The first dialog opens in the user's documents, the next where a file was last chosen.
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        QVERIFY(QDir().mkpath(documents));
        AssistantApp& a = app();
        a.contextArea()->setPlainText(QStringLiteral("my own notes"));
        m_dialogAnswer = m_dir->filePath(QStringLiteral("Lecture.DOCX"));
        QVERIFY(test::writeDocx(m_dialogAnswer, "<w:p><w:r><w:t>Title</w:t></w:r></w:p><w:p/>"
                                                "<w:p><w:r><w:t>Body</w:t></w:r></w:p>"));
        QTest::mouseClick(a.button(QStringLiteral("Load")), Qt::LeftButton);
        QCOMPARE(m_dialogs.size(), 1);
        QVERIFY(!m_dialogs[0].save);
        QCOMPARE(m_dialogs[0].title, QStringLiteral("Load Context File"));
        QCOMPARE(m_dialogs[0].directory, documents);
        QCOMPARE(m_dialogs[0].filters,
                 (QStringList{QStringLiteral("Documents (*.txt *.md *.docx *.pdf)"),
                              QStringLiteral("Text files (*.txt *.md *.py *.js *.html *.css *.json *.csv)"),
                              QStringLiteral("Word documents (*.docx)"), QStringLiteral("PDF documents (*.pdf)"),
                              QStringLiteral("All files (*.*)")}));
        QTRY_COMPARE(a.contextArea()->toPlainText(), QStringLiteral("Title\nBody"));
        QCOMPARE(a.statusVar(), QStringLiteral("Context loaded"));

        // A bad file: a clear message and the context as it was.
        m_dialogAnswer = m_dir->filePath(QStringLiteral("fake.docx"));
        QFile fake(m_dialogAnswer);
        QVERIFY(fake.open(QIODevice::WriteOnly));
        fake.write("not a zip");
        fake.close();
        a.loadContextFile();
        QCOMPARE(m_dialogs.last().directory, QFileInfo(m_dir->filePath(QStringLiteral("x"))).absolutePath());
        QTRY_VERIFY(a.statusVar().startsWith(QStringLiteral("Load error: ")));
        QVERIFY(a.statusVar().contains(QStringLiteral("not a ZIP")));
        QCOMPARE(a.contextArea()->toPlainText(), QStringLiteral("Title\nBody"));

        // Subtitles need pieces heard with their times; this chat has only its pairs.
        m_dialogAnswer = m_dir->filePath(QStringLiteral("pairs-only.srt"));
        a.exportSession();
        QCOMPARE(a.statusVar(), QStringLiteral("Nothing to export"));
        QVERIFY(!QFile::exists(m_dialogAnswer));
        // Cancelled: nothing happens.
        m_dialogAnswer.clear();
        a.setStatusVar(QStringLiteral("Listening..."));
        a.loadContextFile();
        QCOMPARE(a.statusVar(), QStringLiteral("Listening..."));
        // The folder is remembered across starts (never anything else of the file).
        stop();
        start();
        app().loadContextFile();
        QCOMPARE(m_dialogs.last().directory, QFileInfo(m_dir->filePath(QStringLiteral("x"))).absolutePath());
        QCOMPARE(config::loadConfig().value(u"last_file_folder").toString(),
                 QFileInfo(m_dir->filePath(QStringLiteral("x"))).absolutePath());
    }

    // A file longer than the context holds says how much was kept, and the library takes all of it.
    void longFileSaysWhatWasKept() {
        AssistantApp& a = app();
        QVERIFY(a.library());
        m_dialogAnswer = m_dir->filePath(QStringLiteral("reader.txt"));
        QString text;
        for (int i = 0; i < 1199; ++i)
            text += QStringLiteral("Line %1 of the course reader, kept for review.")
                        .arg(i, 4, 10, QLatin1Char('0'))
                        .leftJustified(49, QLatin1Char(' ')) +
                    QLatin1Char('\n');
        text += QStringLiteral("The last line names the zyzzogeton beetle.").leftJustified(49) + QLatin1Char('\n');
        QCOMPARE(text.size(), 60000);
        QFile file(m_dialogAnswer);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
        file.close();

        QSignalSpy status(&a, &AssistantApp::statusChanged);
        a.loadContextFile();
        QTRY_COMPARE(a.contextArea()->toPlainText().size(), 50000);
        QCOMPARE(a.contextArea()->toPlainText(), text.left(50000));
        auto said = [&status] {
            QStringList texts;
            for (const QList<QVariant>& args : status)
                texts << args.first().toString();
            return texts;
        };
        QTRY_VERIFY2(said().contains(QStringLiteral("Loaded the first 50,000 of 60,000 characters; all of it is "
                                                    "searchable")),
                     qPrintable(said().join(QLatin1Char('\n'))));
        QVERIFY(!said().contains(QStringLiteral("Context loaded")));
        // Beyond the context's part, and still found.
        const library::SearchOutcome found = a.library()->searchNow(QStringLiteral("zyzzogeton"), 5);
        QCOMPARE(found.hits.size(), size_t(1));
        QCOMPARE(found.hits.front().title, QStringLiteral("reader.txt"));
        // What is typed after the file is the user's own, and goes with the file's passages.
        QCOMPARE(a.readContextNotes(), QString());
        a.contextArea()->moveCursor(QTextCursor::End);
        QTest::keyClicks(a.contextArea(), QStringLiteral(" see page 3"));
        QCOMPARE(a.readContextNotes(), QStringLiteral(" see page 3"));
    }

    void slowFileNeverBlocksTheWindow() {
        // A FIFO holds the read until the test writes to it; the window meanwhile keeps working and a
        // second Load is ignored.
        AssistantApp& a = app();
        m_dialogAnswer = m_dir->filePath(QStringLiteral("reader.txt"));
        QVERIFY(mkfifo(QFile::encodeName(m_dialogAnswer).constData(), 0600) == 0);
        a.loadContextFile();
        QVERIFY(a.contextLoadRunning());
        a.loadContextFile();
        QCOMPARE(m_dialogs.size(), 1);
        a.setTransientStatus(QStringLiteral("Copied!"));
        QTRY_COMPARE_WITH_TIMEOUT(a.statusVar(), QStringLiteral("Listening..."), 3000); // the event loop runs
        QFile writer(m_dialogAnswer);
        QVERIFY(writer.open(QIODevice::WriteOnly));
        writer.write("caf\xe9\r\nline two");
        writer.close();
        QTRY_COMPARE(a.contextArea()->toPlainText(), QStringLiteral("caf\uFFFD\nline two"));
        QVERIFY(!a.contextLoadRunning());
    }
};

QTEST_MAIN(TestChats)
#include "test_chats.moc"
