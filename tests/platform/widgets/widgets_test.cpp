// The widget layer: click actions, user-only check box events, the exception
// boundary and its display, the timer and the file-open dialog.

#include "platform/widgets/Dialogs.h"
#include "platform/widgets/Events.h"
#include "platform/widgets/ExtCtrls.h"
#include "platform/widgets/Forms.h"
#include "platform/widgets/StdCtrls.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/QtTestApp.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

using testing_support::waitFor;

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Fixture that swaps the exception display for a recorder, so a test can compare `shown` with the
// messages that reached the display and no message box stops the run.
class Widgets : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs its application object before the first QWidget is constructed, so this comes
        // ahead of every test body.
        testing_support::app();
        setExceptionDisplay([this](const std::exception& e) { shown.append(QString::fromUtf8(e.what())); });
    }
    // The installed lambda captures this fixture, so it has to go before the fixture does. A null
    // display brings the real message boxes back, which the message box test relies on.
    void TearDown() override { setExceptionDisplay(nullptr); }

    QStringList shown;
};

// Runs `drive` on the first modal widget of type T once it is shown, from
// the event loop of whatever exec() is running; fails (and closes it) when
// none appears or `drive` leaves it open.
template<class T>
void whenModalShown(std::function<void(T*)> drive, bool* driven)
{
    // The caller is about to block in a modal exec(), so the watching is left to a timer that the
    // nested loop serves. The timer has no parent; both ways out of the poll stop it and hand it
    // to deleteLater().
    auto* poll = new QTimer;
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    poll->setInterval(10);
    // `drive` is copied, but `driven` is a pointer to the caller's flag, which therefore has to
    // outlive the poll.
    QObject::connect(poll, &QTimer::timeout, poll, [=] {
        if (T* modal = qobject_cast<T*>(QApplication::activeModalWidget())) {
            // Stopped before `drive` runs, because a drive may spin the event loop itself
            // (waitFor, qWaitForWindowActive) and a further timeout would then start it a second
            // time.
            poll->stop();
            poll->deleteLater();
            *driven = true;
            drive(modal);
            // A drive that fails half-way must not leave the test hanging.
            QTimer::singleShot(3000, modal, [modal] {
                ADD_FAILURE() << "the modal window was left open";
                modal->close();
            });
            return;
        }
        if (started->elapsed() > 10000) {
            poll->stop();
            poll->deleteLater();
            ADD_FAILURE() << "no modal " << T::staticMetaObject.className() << " appeared";
            // A modal of another type would keep exec() blocked, so it is closed to let the test
            // end with the failure above.
            if (QWidget* other = QApplication::activeModalWidget())
                other->close();
        }
    });
    poll->start();
}

// Click() runs OnClick directly, whereas a mouse or key event takes Qt's own path, which ignores a
// disabled widget. The counts follow that: 1 after Click() while disabled, still 1 after the
// mouse, then 2 and 3 once enabled.
TEST_F(Widgets, ClickRunsTheHandlerWhateverTheEnabledStateWhileTheMouseNeedsAnEnabledButton)
{
    TButton button;
    button.resize(60, 25);
    button.show();
    int clicks = 0;
    button.OnClick = [&](TObject* sender) {
        EXPECT_EQ(sender, &button);
        ++clicks;
    };

    button.setEnabled(false);
    button.Click();
    EXPECT_EQ(clicks, 1);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);

    button.setEnabled(true);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks, 2);
    QTest::keyClick(&button, Qt::Key_Space);
    EXPECT_EQ(clicks, 3);
}

TEST_F(Widgets, CheckBoxRaisesOnClickOnlyWhenTheUserTogglesIt)
{
    TCheckBox box;
    box.resize(120, 17);
    box.show();
    QList<bool> seen;
    // The handler reads the state during the event, so `seen` also proves that the box has already
    // changed when OnClick runs.
    box.OnClick = [&](TObject* sender) {
        EXPECT_EQ(sender, &box);
        seen.append(box.isChecked());
    };

    // Both calls really change the state, so the empty list is not due to a missing transition.
    // They leave the box unchecked, which makes the two user toggles below read true and then
    // false.
    box.setChecked(true);
    box.setChecked(false);
    EXPECT_TRUE(seen.isEmpty());

    // The point lies near the left edge, where the indicator is drawn. The box has no caption, so
    // a click at the centre of its 120 pixels could fall outside the part that reacts.
    QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(5, 8));
    QTest::keyClick(&box, Qt::Key_Space);
    EXPECT_EQ(seen, (QList<bool>{true, false}));
}

TEST_F(Widgets, ListBoxKeepsTheOrderOfAddingInRowsOf13Pixels)
{
    // The names are out of alphabetical order and one comes twice, so sorting or dropping
    // duplicates would show in the checks.
    TListBox list;
    list.resize(217, 257);
    list.show();
    for (const char* name : {"b.mp3", "a.mp3", "b.mp3"})
        list.addItem(QString::fromLatin1(name));
    ASSERT_EQ(list.count(), 3);
    EXPECT_EQ(list.item(0)->text(), QStringLiteral("b.mp3"));
    EXPECT_EQ(list.item(1)->text(), QStringLiteral("a.mp3"));
    EXPECT_EQ(list.visualItemRect(list.item(1)).height(), 13);
    // The distance between two row tops equals the row height, so there is no spacing between rows
    // either.
    EXPECT_EQ(list.visualItemRect(list.item(2)).top() - list.visualItemRect(list.item(1)).top(), 13);
    // Ctrl-clicking a second row replaces the selection.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(list.item(0)).center());
    // Mouse events go to the viewport because visualItemRect() gives viewport coordinates. Row 0
    // is already selected here; a list with extended selection would end up with rows 0 and 2.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::ControlModifier, list.visualItemRect(list.item(2)).center());
    EXPECT_EQ(list.selectedItems(), QList<QListWidgetItem*>{list.item(2)});
}

// The same exception takes two routes. From a plain Click() it propagates to the caller, but when
// a user event started the outer handler, the boundary around that handler catches it, once,
// although two handlers were running.
TEST_F(Widgets, AnExceptionFromADispatchedHandlerIsShownAndTheLoopGoesOn)
{
    TButton inner;
    inner.OnClick = [](TObject*) { throw std::runtime_error("No MCI device open"); };
    TButton outer;
    outer.resize(60, 25);
    outer.show();
    int before = 0;
    int after = 0;
    outer.OnClick = [&](TObject*) {
        ++before;
        inner.Click();   // raises: the rest of this handler is abandoned
        ++after;
    };

    // A command run from code lets the exception reach its caller.
    EXPECT_THROW(inner.Click(), std::runtime_error);
    EXPECT_TRUE(shown.isEmpty());

    // A user click inside a running event loop: shown once, state kept, loop alive.
    QEventLoop loop;
    bool laterEventRan = false;
    // Queued rather than called, so that the click happens inside loop.exec() and the exception
    // meets a running event loop.
    QTimer::singleShot(0, &outer, [&] { QTest::mouseClick(&outer, Qt::LeftButton); });
    // Due after the click, this runs only if the loop survived the exception; it is also the
    // normal way out of the loop.
    QTimer::singleShot(20, &outer, [&] {
        laterEventRan = true;
        loop.quit();
    });
    // Fallback that ends the loop after five seconds, so a lost quit becomes a failed check on
    // laterEventRan instead of a hang.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();

    EXPECT_TRUE(laterEventRan);
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(shown, QStringList{"No MCI device open"});
}

TEST_F(Widgets, EveryKindOfExceptionIsStoppedAtTheBoundary)
{
    // An exception that left the boundary would end the program (it is
    // noexcept), so each case runs in a child process that must go on past
    // the call and find the display showed the right text.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // `raise` may be empty, which leaves the handler unset and expects no message. `displayFails`
    // defaults to false, so just the last case spells it out.
    struct Case {
        const char* what;
        std::function<void()> raise;
        QStringList shown;
        bool displayFails = false;
    };
    const QList<Case> cases = {
        {"std exception", [] { throw std::logic_error("bad"); }, {"bad"}},
        {"non-std exception", [] { throw 42; }, {"Unknown exception"}},
        {"no handler", nullptr, {}},
        {"a display that fails itself", [] { throw std::runtime_error("x"); }, {"x"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The block runs in the child, so its changes to `shown` and to the display do not reach
        // the parent's fixture. The exit code carries the result: 0 when the recorded texts match,
        // 1 when they differ. The empty pattern accepts whatever is printed to stderr.
        EXPECT_EXIT(
            {
                shown.clear();
                if (c.displayFails) {
                    // The message is recorded before the second throw, so the case can expect
                    // {"x"} and still have the display fail inside the boundary.
                    setExceptionDisplay([this](const std::exception& e) {
                        shown.append(QString::fromUtf8(e.what()));
                        throw std::runtime_error("display broke");
                    });
                }
                TNotifyEvent handler;
                if (c.raise)
                    handler = [&](TObject*) { c.raise(); };
                dispatchEvent(handler, nullptr);
                std::fprintf(stderr, "shown: %s\n", qPrintable(shown.join(QLatin1Char('|'))));
                std::_Exit(shown == c.shown ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// The directory goes first, so the dot in "my.dir" does not count; then the name is cut at its
// first dot, giving "plejer-2" from "plejer-2.0.1" and nothing from ".hidden". The first character
// keeps its case: "plejer" is not capitalised, while "PLEJER" becomes "Plejer".
TEST(ApplicationTitle, IsTheExecutableNameUpToItsFirstDotWithTheRestLowerCased)
{
    const struct {
        QString path;
        QString title;
    } cases[] = {
        {"/usr/bin/plejer", "plejer"},
        {"/opt/MyPlayer.bin", "Myplayer"},
        {"PLEJER", "Plejer"},
        {"/home/u/my.dir/Tool", "Tool"},
        {"plejer-2.0.1", "plejer-2"},
        {"/tmp/.hidden", ""},
        {"/bin/x", "x"},
        {"/srv/ŠKODA.exe", "Škoda"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(titleFromExecutable(c.path), c.title) << c.path.toStdString();

    // The title is taken from the running test binary, so renaming that executable breaks this
    // check and the caption check on the message boxes.
    testing_support::app();
    EXPECT_EQ(Application->Title(), QStringLiteral("widgets_test"));
}

// The rule compares the last character's code with that of the full stop, 0x2E. Space (0x20),
// comma (0x2C) and hyphen (0x2D) lie below it and a full stop equals it, so nothing is added; the
// slash (0x2F) is the first to get one. An empty message stays empty.
TEST(ExceptionText, GetsAFullStopOnlyAfterACharacterAboveTheFullStop)
{
    const struct {
        QString message;
        QString text;
    } cases[] = {
        {"", ""},
        {"x", "x."},
        {"x.", "x."},
        {"x ", "x "},
        {"x,", "x,"},
        {"x-", "x-"},
        {"x/", "x/."},
        {"No MCI device open", "No MCI device open."},
        {"Datoteka ne postoji: a.mp3", "Datoteka ne postoji: a.mp3."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exceptionDisplayText(c.message), c.text) << '"' << c.message.toStdString() << '"';
}

TEST_F(Widgets, TheRealMessageBoxesShowPlainTextCaptionedWithTheTitle)
{
    // Removes the recorder set by the fixture, so that dispatchEvent() opens its real box.
    setExceptionDisplay(nullptr);
    // A tag and an entity together show whether the text is interpreted: it has to come back
    // character for character. It ends in "y", so the exception text gains a full stop, while
    // ShowMessage adds none.
    const QString raw = QStringLiteral("<b>x</b> &amp; y");
    const struct {
        const char* what;
        std::function<void()> show;
        QMessageBox::Icon icon;
        QString text;
    } cases[] = {
        {"exception from a handler", [&] { dispatchEvent([&](TObject*) { throw std::runtime_error(raw.toStdString()); }, nullptr); },
         QMessageBox::Critical, raw + "."},
        {"ShowMessage", [&] { ShowMessage(raw); }, QMessageBox::Information, raw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool driven = false;
        // Armed before c.show(), which does not return until the box is closed.
        whenModalShown<QMessageBox>([&](QMessageBox* box) {
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            EXPECT_EQ(box->icon(), c.icon);
            EXPECT_EQ(box->windowTitle(), QStringLiteral("widgets_test"));
            EXPECT_EQ(box->text(), c.text);
            EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
            // Closing the box is what lets c.show() return; without it the three-second fallback
            // in whenModalShown would report a failure.
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        }, &driven);
        c.show();
        EXPECT_TRUE(driven);
    }
}

// One box at a time: an exception's box and a message asked for while a box
// shows (by a timer, a notification, the bus) are not shown at all; once it
// is closed, the next box shows.
TEST_F(Widgets, NoBoxOpensWhileAnotherShows)
{
    setExceptionDisplay(nullptr);
    auto showing = [] {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            n += qobject_cast<QMessageBox*>(w) && w->isVisible();
        return n;
    };
    const struct {
        const char* what;
        std::function<void()> show;
    } cases[] = {
        {"exception from a handler", [] { dispatchEvent([](TObject*) { throw std::runtime_error("first"); }, nullptr); }},
        {"ShowMessage", [] { ShowMessage(QStringLiteral("first")); }},
        {"ShowMessage again, after the others closed", [] { ShowMessage(QStringLiteral("first")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool driven = false;
        int during = -1;
        whenModalShown<QMessageBox>([&](QMessageBox*) {
            // Each would open a box nested in this one's loop.
            QTimer::singleShot(0, [] { dispatchEvent([](TObject*) { throw std::runtime_error("second"); }, nullptr); });
            QTimer::singleShot(0, [] { ShowMessage(QStringLiteral("third")); });
            QTimer::singleShot(300, [&] {
                during = showing();
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                        box->done(0);
            });
        }, &driven);
        c.show();
        EXPECT_TRUE(driven);
        EXPECT_EQ(during, 1) << "boxes showing at once";
    }
}

TEST_F(Widgets, TimerTicksOnlyWhileEnabledAndKeepsTickingAfterAThrowingHandler)
{
    TTimer timer;
    EXPECT_FALSE(timer.enabled());
    EXPECT_EQ(timer.interval(), 1000);

    int ticks = 0;
    timer.OnTimer = [&](TObject* sender) {
        EXPECT_EQ(sender, &timer);
        ++ticks;
        throw std::runtime_error("tick failed");
    };
    timer.setInterval(20);
    // 60 ms is three periods of 20 ms, enough for a timer that setInterval() had started by
    // mistake to show itself.
    testing_support::pump(60);
    EXPECT_EQ(ticks, 0) << "a disabled timer ticked";

    timer.setEnabled(true);
    EXPECT_TRUE(waitFor([&] { return ticks >= 3; }));
    // The count goes up before the throw, and each throw adds one message, so equal numbers mean
    // that no exception was lost or shown twice.
    EXPECT_EQ(shown.size(), ticks);

    timer.setEnabled(false);
    const int stoppedAt = ticks;
    testing_support::pump(100);
    EXPECT_EQ(ticks, stoppedAt);
}

TEST_F(Widgets, EnablingStartsAFullPeriodAndReEnablingChangesNothing)
{
    TTimer timer;
    int ticks = 0;
    timer.OnTimer = [&](TObject*) { ++ticks; };

    // Enabled again and again more often than its period: it still ticks,
    // so the repeated enabling did not restart the period.
    timer.setInterval(50);
    timer.setEnabled(true);
    EXPECT_TRUE(waitFor([&] {
        timer.setEnabled(true);
        return ticks >= 2;
    }));

    // Off and on again: the next tick is a whole period away.
    timer.setEnabled(false);
    // Changed while the timer is off, so the new period applies from the next enabling.
    timer.setInterval(1000);
    ticks = 0;
    timer.setEnabled(true);
    // 150 ms is three of the old 50 ms periods but well short of the new 1000 ms, so a tick here
    // would mean that the old period had survived.
    testing_support::pump(150);
    EXPECT_EQ(ticks, 0);
    EXPECT_TRUE(waitFor([&] { return ticks >= 1; }));
}

// The names the dialog's file list shows for its current directory and filter.
QSet<QString> listedFiles(QFileDialog* dialog)
{
    QSet<QString> names;
    auto* view = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
    // An empty set instead of a failure lets callers poll with waitFor until the view and its
    // model are there.
    if (!view || !view->model())
        return names;
    // Rows are read through the view's own model and root, so the names are those left after the
    // dialog's filtering. A set is returned because the order does not matter to the tests.
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < view->model()->rowCount(root); ++row)
        names.insert(view->model()->index(row, 0, root).data().toString());
    return names;
}

// Adds a temporary directory whose names probe the filters: upper-case extensions that have to
// match, and "f.mp3.txt", which contains ".mp3" but must not be listed.
class OpenDialog : public Widgets {
protected:
    void SetUp() override
    {
        Widgets::SetUp();
        for (const char* name : {"SONG.MP3", "b.mp3", "c.wav", "d.WAVE", "e.txt", "f.mp3.txt"})
            fixtures::writeBytes(dir.path(name), "x");
        // Captions and patterns alternate between bars, and semicolons separate the patterns of
        // one entry. "Wave Files|*.wav;*.wave" becomes the Qt filter "Wave Files (*.wav *.wave)".
        dialog.setFilter(QStringLiteral("Mp3 Files|*.mp3|Wave Files|*.wav;*.wave"));
    }

    QString path(const char* name) const { return QString::fromStdString(dir.path(name)); }

    // Runs Execute() with `drive` acting on the shown dialog.
    bool execute(std::function<void(QFileDialog*)> drive)
    {
        // A local flag is enough, because Execute() blocks until the dialog closes and the poll
        // has finished with the pointer by then.
        bool driven = false;
        whenModalShown<QFileDialog>(drive, &driven);
        const bool chosen = dialog.Execute();
        EXPECT_TRUE(driven);
        return chosen;
    }

    static void type(QFileDialog* d, const QString& name)
    {
        auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr);
        // Key events depend on focus, and focus on an active window, so activation is awaited
        // before the line edit is used.
        d->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(d));
        edit->setFocus();
        // The edit may hold the last path's name already, and the typed name would otherwise be
        // added to it.
        edit->clear();
        QTest::keyClicks(edit, name);
        QTest::keyClick(edit, Qt::Key_Return);
    }

    fixtures::TempDir dir;
    TOpenDialog dialog;
};

TEST_F(OpenDialog, ListsFiltersWithoutRegardToCaseAndAcceptsChosenAndTypedNames)
{
    EXPECT_EQ(dialog.nameFilters(), (QStringList{"Mp3 Files (*.mp3)", "Wave Files (*.wav *.wave)"}));
    // The preset path also decides the directory in which the dialog opens, checked below through
    // d->directory().
    dialog.setFileName(path("SONG.MP3"));

    // First use: "Mp3 Files" selected; switch to "Wave Files" and pick a file.
    EXPECT_TRUE(execute([&](QFileDialog* d) {
        auto* types = d->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        // A failed ASSERT returns from this lambda alone and leaves the dialog open; the fallback
        // in whenModalShown then closes it.
        ASSERT_NE(types, nullptr);
        QStringList shownFilters;
        for (int i = 0; i < types->count(); ++i)
            shownFilters << types->itemText(i);
        EXPECT_EQ(shownFilters, (QStringList{"Mp3 Files", "Wave Files"}));
        EXPECT_EQ(types->currentText(), QStringLiteral("Mp3 Files"));
        // Canonical paths resolve symbolic links, so a temporary directory reached through a link
        // still compares equal.
        EXPECT_EQ(QDir(d->directory()).canonicalPath(), QDir(path("")).canonicalPath());
        // Qt's file model fills in the background, so the list is polled rather than read once.
        EXPECT_TRUE(waitFor([&] { return listedFiles(d) == QSet<QString>{"SONG.MP3", "b.mp3"}; }))
            << QStringList(listedFiles(d).values()).join(", ").toStdString();

        types->setCurrentIndex(1);
        // setCurrentIndex() does not emit activated(), which Qt keeps for a user's choice and on
        // which the dialog switches its filter, so the signal is sent by hand.
        emit types->activated(1);
        EXPECT_TRUE(waitFor([&] { return listedFiles(d) == QSet<QString>{"c.wav", "d.WAVE"}; }))
            << QStringList(listedFiles(d).values()).join(", ").toStdString();
        type(d, "d.WAVE");
    }));
    EXPECT_EQ(dialog.FileName(), path("d.WAVE"));

    // Second use: the last filter kept, the last path pre-filled; a typed
    // name of a missing file is accepted.
    EXPECT_TRUE(execute([&](QFileDialog* d) {
        EXPECT_EQ(d->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))->currentText(), QStringLiteral("Wave Files"));
        EXPECT_EQ(d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text(), QStringLiteral("d.WAVE"));
        EXPECT_EQ(QDir(d->directory()).canonicalPath(), QDir(path("")).canonicalPath());
        type(d, "missing song.mp3");
    }));
    EXPECT_EQ(dialog.FileName(), path("missing song.mp3"));
}

TEST_F(OpenDialog, CancelReturnsFalseAndChangesNothing)
{
    dialog.setFileName(path("c.wav"));
    EXPECT_FALSE(execute([&](QFileDialog* d) {
        auto* types = d->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        types->setCurrentIndex(1);
        // The switch has to really reach the dialog, or the second half of the test would prove
        // nothing about a discarded filter.
        emit types->activated(1);
        QTest::keyClick(d, Qt::Key_Escape);
    }));
    EXPECT_EQ(dialog.FileName(), path("c.wav"));

    // The filter switched before cancelling was not kept either.
    EXPECT_FALSE(execute([&](QFileDialog* d) {
        EXPECT_EQ(d->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))->currentText(), QStringLiteral("Mp3 Files"));
        d->reject();
    }));
    EXPECT_EQ(dialog.FileName(), path("c.wav"));
}

} // namespace

namespace {

// Counts the paints a window gets.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
    // An event filter sees the event before the window does, so a paint is counted when it is
    // about to be handled. Returning false passes the event on, and the window still paints.
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
    int paints = 0;
};

} // namespace

// Work the first paint does not need runs once after it, from the event
// loop; a window that never paints gets it a second later; a window that
// goes first takes the work with it.
TEST_F(Widgets, AfterFirstPaintRunsOnceAfterThePaintOrASecondLaterOrNotAtAll)
{
    {
        SCOPED_TRACE("shown");
        QWidget window;
        PaintCounter counter(&window);
        // -1 cannot be a count of paints, so it shows that the work has not run.
        int runs = 0, paintsBefore = -1;
        afterFirstPaint(&window, [&] {
            ++runs;
            paintsBefore = counter.paints;
        });
        // The window is not visible yet and the one-second fallback is not due, so one pass of the
        // event loop must not run the work.
        QCoreApplication::processEvents();
        EXPECT_EQ(runs, 0);
        window.resize(120, 80);
        window.show();
        ASSERT_TRUE(waitFor([&] { return runs > 0; }, 5000));
        EXPECT_GE(paintsBefore, 1);
        window.repaint();
        // 1300 ms outlasts the one-second fallback, so a second run from the fallback or from the
        // extra repaint would be counted.
        QTest::qWait(1300);
        EXPECT_EQ(runs, 1);
    }
    {
        SCOPED_TRACE("never shown");
        QWidget window;
        int runs = 0;
        afterFirstPaint(&window, [&] { ++runs; });
        // Well inside the second of waiting, which shows that the work is delayed and not run at
        // the next turn of the loop.
        QTest::qWait(200);
        EXPECT_EQ(runs, 0);
        ASSERT_TRUE(waitFor([&] { return runs > 0; }, 5000));
        QTest::qWait(200);
        EXPECT_EQ(runs, 1);
    }
    {
        SCOPED_TRACE("window gone first");
        int runs = 0;
        auto* window = new QWidget;
        afterFirstPaint(window, [&] { ++runs; });
        // The window goes before the event loop gets a turn; the wait that follows passes the
        // fallback's due time, so a callback that outlived the window would be counted.
        delete window;
        QTest::qWait(1300);
        EXPECT_EQ(runs, 0);
    }
}
