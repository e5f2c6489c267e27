// The main window: its stored layout, focus order, start-up activation, exit
// and the binding of every event to its handler.

#include "app/Unit1.h"
#include "tests/support/NullOutput.h"
#include "playlist/PlayerState.h"
#include "playlist/Random.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/QtTestApp.h"

#include <QFileDialog>
#include <QFontInfo>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

using testing_support::waitFor;

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Holds what one test needs. The form stays null until createForm() runs, so showActive() and
// run(), which use it, come after that call. SetUp and TearDown both reset the global PlayerState,
// so flags and indexes do not carry over between tests.
class Window : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing_support::app();
        PlayerState = TPlayerState{};
        // Collects the exception texts in `shown`, where a test can check them. The handler
        // captures this fixture, so TearDown has to remove it before the fixture goes away.
        setExceptionDisplay([this](const std::exception& e) { shown.append(QString::fromUtf8(e.what())); });
    }
    void TearDown() override
    {
        // Deleting null is harmless for a test that made no form. Form1 points to the same object
        // and is cleared with it.
        delete form;
        Form1 = nullptr;
        setExceptionDisplay(nullptr);
        PlayerState = TPlayerState{};
    }

    // Creates the form the way start-up does, so that it is the main form.
    void createForm()
    {
        Application->CreateForm(form);
        Form1 = form;
    }

    // A failed ASSERT_TRUE leaves only this helper: the test is marked as failed but its next line
    // still runs.
    void showActive()
    {
        form->show();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form));
    }

    // Runs `drive` from inside Application->Run(); fails if the loop has not
    // ended 5 s after `drive` ran.
    void run(std::function<void()> drive)
    {
        bool timedOut = false;
        // The zero timer fires once the loop inside Run() is turning. Capturing timedOut by
        // reference works because Run() blocks until the loop ends. The form is the context
        // object, so Qt drops a call still pending when TearDown deletes the form.
        QTimer::singleShot(0, form, [&, drive] {
            drive();
            QTimer::singleShot(5000, form, [&] {
                timedOut = true;
                QCoreApplication::quit();
            });
        });
        Application->Run();
        EXPECT_FALSE(timedOut) << "the event loop did not end";
    }

    // Null until createForm() fills it in; TearDown deletes it.
    TForm1* form = nullptr;
    QStringList shown;
};

// Covers buttons and check boxes through QAbstractButton, and group boxes by their title. Other
// widgets give a null QString, which compares equal to the "" in the table rows of the list box
// and the media player.
QString caption(QWidget* w)
{
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    if (auto* g = qobject_cast<QGroupBox*>(w))
        return g->title();
    return {};
}

TEST_F(Window, StartsWithEveryControlAsStored)
{
    createForm();
    // Geometry is relative to the parent: ListBox1 at (8, 16) inside GroupBox1 at (16, 8) lies at
    // (24, 24) in the form.
    const struct {
        const char* name;
        const char* kind;
        const char* parent;
        QRect geometry;
        const char* caption;
        bool enabled;
        bool visible;
        Qt::FocusPolicy focus;
    } table[] = {
        {"MediaPlayer1", "TMediaPlayer", "Form1", {64, 384, 85, 25}, "", true, false, Qt::NoFocus},
        {"GroupBox1", "TGroupBox", "Form1", {16, 8, 233, 281}, " Playlist ", true, true, Qt::NoFocus},
        {"ListBox1", "TListBox", "GroupBox1", {8, 16, 217, 257}, "", true, true, Qt::StrongFocus},
        {"Button1", "TButton", "Form1", {16, 416, 129, 25}, "Dodaj datoteku u plejlistu", true, true, Qt::StrongFocus},
        {"Button2", "TButton", "Form1", {152, 416, 97, 25}, "Izadji", true, true, Qt::StrongFocus},
        {"CheckBox1", "TCheckBox", "Form1", {16, 336, 169, 17}, "Koristi slucajni izbor", true, true, Qt::StrongFocus},
        {"CheckBox2", "TCheckBox", "Form1", {16, 360, 169, 17}, "Ponavljaj", true, true, Qt::StrongFocus},
        {"Button3", "TButton", "Form1", {19, 295, 57, 25}, "Play", false, true, Qt::StrongFocus},
        {"Button4", "TButton", "Form1", {75, 295, 57, 25}, "Pause", false, true, Qt::StrongFocus},
        {"Button5", "TButton", "Form1", {131, 295, 57, 25}, "Stop", false, true, Qt::StrongFocus},
        {"Button6", "TButton", "Form1", {187, 295, 57, 25}, "Next", false, true, Qt::StrongFocus},
    };
    // The form must be on screen before the table is checked, because isVisible() is false for a
    // child whose window is not shown.
    showActive();

    // children() lists direct children only, so ListBox1, which sits in GroupBox1, is absent.
    // Children that are not widgets are filtered out.
    QStringList creationOrder;
    for (QObject* child : form->children())
        if (child->isWidgetType())
            creationOrder << child->objectName();
    EXPECT_EQ(creationOrder, (QStringList{"MediaPlayer1", "GroupBox1", "Button1", "Button2", "CheckBox1",
                                          "CheckBox2", "Button3", "Button4", "Button5", "Button6"}));

    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto* w = form->findChild<QWidget*>(QString::fromLatin1(row.name));
        // Has to end the test on failure, since the lines below dereference w.
        ASSERT_NE(w, nullptr);
        // The meta-object gives the real class, so a plain Qt button in place of a TButton would
        // fail here.
        EXPECT_STREQ(w->metaObject()->className(), row.kind);
        EXPECT_EQ(w->parentWidget()->objectName(), QString::fromLatin1(row.parent));
        EXPECT_EQ(w->geometry(), row.geometry);
        EXPECT_EQ(caption(w), QString::fromLatin1(row.caption));
        EXPECT_EQ(w->isEnabled(), row.enabled);
        EXPECT_EQ(w->isVisible(), row.visible);
        EXPECT_EQ(w->focusPolicy(), row.focus);
        // A layout would move the children and override the stored geometry, so neither the
        // controls nor the form may have one.
        EXPECT_EQ(w->layout(), nullptr);
        if (auto* box = qobject_cast<QCheckBox*>(w)) {
            EXPECT_FALSE(box->isChecked());
        }
    }
    EXPECT_EQ(form->layout(), nullptr);
    EXPECT_EQ(form->ListBox1->count(), 0);
    EXPECT_EQ(form->ListBox1->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_FALSE(form->ListBox1->isSortingEnabled());
    EXPECT_TRUE(form->windowTitle().isEmpty());

    // The window: outer geometry as stored (no frame on this platform).
    EXPECT_EQ(form->frameGeometry(), QRect(192, 122, 279, 487));
    EXPECT_EQ(Application->MainForm(), form);

    // The non-visual components.
    EXPECT_FALSE(form->Timer1->enabled());
    EXPECT_EQ(form->Timer1->interval(), 1000);
    EXPECT_EQ(form->OpenDialog1->nameFilters(), (QStringList{"Mp3 Files (*.mp3)", "Wave Files (*.wav *.wave)"}));
    EXPECT_TRUE(form->playlistFullMessage().contains(QLatin1String("100")));

    // Stored media settings.
    EXPECT_EQ(form->MediaPlayer1->DeviceType(), TMediaPlayer::dtAutoSelect);
    EXPECT_FALSE(form->MediaPlayer1->AutoOpen());
    EXPECT_TRUE(form->MediaPlayer1->AutoRewind());
    EXPECT_TRUE(form->MediaPlayer1->AutoEnable());
    // Compared for equality below, so an extra button fails as surely as a missing one.
    const TMediaPlayer::TButtonSet bar = TMediaPlayer::btPlay | TMediaPlayer::btPause | TMediaPlayer::btStop;
    EXPECT_EQ(form->MediaPlayer1->EnabledButtons(), bar);
    EXPECT_EQ(form->MediaPlayer1->VisibleButtons(), bar);
}

TEST_F(Window, CaptionsFitTheirControlsInTheLookTheyAreMadeFor)
{
    // Runs before the form is created, so that the form is built with this style and font in
    // place.
    installLookAndFeel();
    EXPECT_EQ(QApplication::style()->name(), QStringLiteral("windows"));
    createForm();
    showActive();
    EXPECT_EQ(form->font().family(), QStringLiteral("MS Sans Serif"));
    EXPECT_EQ(form->font().pointSize(), 8);
    // font() repeats the family that was asked for, while QFontInfo tells which one was matched.
    // The widths measured below depend on the matched font, so it is pinned too.
    EXPECT_EQ(QFontInfo(form->font()).family(), QStringLiteral("Liberation Sans"));

    for (auto* button : form->findChildren<QAbstractButton*>()) {
        SCOPED_TRACE(button->objectName().toStdString());
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const bool isBox = qobject_cast<QCheckBox*>(button) != nullptr;
        // Asks the style for the room left to the text: a check box loses the part taken by its
        // indicator, a push button its frame and margins.
        const QRect contents = button->style()->subElementRect(
            isBox ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, button);
        const QFontMetrics metrics = button->fontMetrics();
        EXPECT_LE(metrics.horizontalAdvance(button->text()), contents.width());
        EXPECT_LE(metrics.height(), contents.height());
    }
    // Keeps 16 pixels of the width free beside the title: in a box 233 wide the title may take up
    // to 217.
    EXPECT_LE(form->GroupBox1->fontMetrics().horizontalAdvance(form->GroupBox1->title()) + 16,
              form->GroupBox1->width());
}

TEST_F(Window, TabWalksTheControlsInTheStoredOrder)
{
    createForm();
    showActive();
    // Notes the focused control first and then one more after each Tab, so n steps give n + 1
    // names. An empty name stands for no focus.
    auto walk = [&](int steps) {
        QStringList order{QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString()};
        for (int i = 0; i < steps; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            order << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString());
        }
        return order;
    };
    // Button3 to Button6 are still disabled and Tab passes over them, so five steps lead back to
    // ListBox1.
    EXPECT_EQ(walk(5), (QStringList{"ListBox1", "Button1", "Button2", "CheckBox1", "CheckBox2", "ListBox1"}));

    for (TButton* b : {form->Button3, form->Button4, form->Button5, form->Button6})
        b->setEnabled(true);
    // The first walk ended on ListBox1, so this one starts there. With the four buttons enabled
    // the ring has nine stops.
    EXPECT_EQ(walk(9), (QStringList{"ListBox1", "Button1", "Button2", "CheckBox1", "CheckBox2", "Button3",
                                    "Button4", "Button5", "Button6", "ListBox1"}));
}

TEST_F(Window, ActivatesOnceAtRunAndNeverAgain)
{
    createForm();
    int activations = 0;
    // The form's own handler is kept and called from the wrapper, so its effect on the generator
    // can still be checked. The wrapper must be in place before run(), as the activation happens
    // inside Run().
    const TNotifyEvent formActivate = form->OnActivate;
    form->OnActivate = [&](TObject* sender) {
        EXPECT_EQ(sender, form);
        EXPECT_TRUE(form->isVisible());
        ++activations;
        formActivate(sender);
    };
    // FormActivate reseeds the generator: the draws after Run differ from
    // those of a fixed seed.
    auto draws = [] {
        // Four draws from a range of 1000000000 make a chance match with the seeded list
        // practically impossible.
        QList<int> d;
        for (int i = 0; i < 4; ++i)
            d << Random(1000000000);
        return d;
    };
    RandSeed(7);
    const QList<int> seeded = draws();
    // Seeds again because draws() has used up the first four numbers. Without a reseed during
    // activation, the draws inside run() would repeat `seeded` exactly.
    RandSeed(7);

    run([&] {
        EXPECT_EQ(activations, 1);
        EXPECT_NE(draws(), seeded);

        // From here on the test tries several ways to provoke a second activation: a sent event,
        // activateWindow(), and a message box that takes the focus and gives it back.
        QEvent activate(QEvent::WindowActivate);
        QCoreApplication::sendEvent(form, &activate);
        form->activateWindow();
        // ShowMessage() blocks until its box is closed, so the closing has to be scheduled
        // beforehand and runs in the box's own event loop.
        QTimer::singleShot(50, [] {
            if (QWidget* box = QApplication::activeModalWidget())
                box->close();
        });
        ShowMessage(QStringLiteral("x"));
        form->activateWindow();
        // Lets window events still under way arrive before the count is read.
        testing_support::pump(20);
        EXPECT_EQ(activations, 1);
        Application->Terminate();
    });
    // Checked again after Run() to cover the shutdown as well.
    EXPECT_EQ(activations, 1);
}

TEST_F(Window, IzadjiEndsTheEventLoopOnceTheRequestIsTaken)
{
    createForm();
    run([&] {
        bool queuedBefore = false;
        // A marker queued ahead of the click. If the click cut the queue short, the marker would
        // still be false after the pump.
        QTimer::singleShot(0, form, [&] { queuedBefore = true; });
        QTest::mouseClick(form->Button2, Qt::LeftButton);
        // The click has been handled and the window still shows, so the handler did not close the
        // form itself. That the loop does end is checked by the time limit in run().
        EXPECT_TRUE(form->isVisible());
        // The loop ends only when the request comes out of the queue, after
        // what was queued before it.
        testing_support::pump(0);
        EXPECT_TRUE(queuedBefore);
    });
}

TEST_F(Window, TheCloseBoxEndsTheEventLoop)
{
    createForm();
    // Nothing here calls Terminate(), so run() passes only if closing the main form ends the loop
    // by itself.
    run([&] { form->close(); });
}

// One long scenario in which each step builds on the state left by the one before: two files are
// added, then the index goes to 0 with Play, to 1 with Next and back to 0 with the notification.
TEST_F(Window, EveryEventRunsItsHandler)
{
    fixtures::TempDir dir;
    fixtures::Tone tone;
    tone.sampleRate = 8000;
    tone.channels = 1;
    // 160000 frames at 8000 a second make a tone of 20 s.
    tone.frames = 8000 * 20;
    const QString first = QString::fromStdString(fixtures::writeWav(dir.path("first.wav"), tone));
    const QString second = QString::fromStdString(fixtures::writeWav(dir.path("second song.wav"), tone));

    createForm();
    // Set before the first Play, so that the playing steps below run on the null output.
    form->MediaPlayer1->setOutputFactory(nullOutputFactory(std::make_shared<NullOutput::Control>()));
    showActive();

    // Button1: the dialog opens and the chosen file is added.
    for (const QString& path : {first, second}) {
        bool dialogShown = false;
        // The click on Button1 does not return while the dialog is open, so the code that fills
        // the dialog in is queued first and runs in the dialog's loop.
        QTimer::singleShot(0, form, [&] {
            if (!waitFor([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); }))
                return;
            dialogShown = true;
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            // This is the object name of the name box in Qt's own file dialog; a native dialog has
            // no such child.
            auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            dialog->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
            edit->setFocus();
            edit->setText(path);
            QTest::keyClick(edit, Qt::Key_Return);
            // Ends the dialog's loop if Return did not, so the test fails instead of hanging. With
            // the dialog as context, Qt drops the call if the dialog is deleted first.
            QTimer::singleShot(3000, dialog, [dialog] {
                ADD_FAILURE() << "the dialog did not accept";
                dialog->reject();
            });
        });
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        EXPECT_TRUE(dialogShown);
    }
    ASSERT_EQ(form->ListBox1->count(), 2);
    // The list shows the file name without its directory and keeps the space.
    EXPECT_EQ(form->ListBox1->item(1)->text(), QStringLiteral("second song.wav"));
    EXPECT_TRUE(form->Button3->isEnabled());

    // The check boxes follow into the shared state.
    QTest::mouseClick(form->CheckBox1, Qt::LeftButton, {}, QPoint(5, 8));
    // The point (5, 8) lies on the box at the left end, halfway down the control's height of 17.
    // Without a point the click would land in the middle of a control 169 wide.
    QTest::mouseClick(form->CheckBox2, Qt::LeftButton, {}, QPoint(5, 8));
    EXPECT_TRUE(PlayerState.RandomOrder);
    EXPECT_TRUE(PlayerState.RepeatTrack);
    // The second click on each box turns both flags off again; the steps below rely on plain list
    // order.
    QTest::mouseClick(form->CheckBox1, Qt::LeftButton, {}, QPoint(5, 8));
    QTest::mouseClick(form->CheckBox2, Qt::LeftButton, {}, QPoint(5, 8));
    EXPECT_FALSE(PlayerState.RandomOrder);
    EXPECT_FALSE(PlayerState.RepeatTrack);

    TMediaPlayer* media = form->MediaPlayer1;
    QTest::mouseClick(form->Button3, Qt::LeftButton);   // Play
    EXPECT_EQ(PlayerState.CurrentIndex, 0);
    EXPECT_EQ(media->Mode(), TMediaPlayer::mpPlaying);
    // The poll timer runs while a track plays; Pause below switches it off.
    EXPECT_TRUE(form->Timer1->enabled());

    QTest::mouseClick(form->Button4, Qt::LeftButton);   // Pause
    EXPECT_EQ(media->Mode(), TMediaPlayer::mpPaused);
    EXPECT_FALSE(form->Timer1->enabled());

    QTest::mouseClick(form->Button5, Qt::LeftButton);   // Stop
    EXPECT_EQ(media->Mode(), TMediaPlayer::mpStopped);
    // This flag marks a halt as the user's own. Next clears it again when it starts a track.
    EXPECT_TRUE(PlayerState.UserStopped);

    QTest::mouseClick(form->Button6, Qt::LeftButton);   // Next
    EXPECT_EQ(PlayerState.CurrentIndex, 1);
    // The player holds the full path, unlike the list.
    EXPECT_EQ(media->FileName(), second);
    EXPECT_EQ(media->Mode(), TMediaPlayer::mpPlaying);
    EXPECT_FALSE(PlayerState.UserStopped);

    // The media notification: a halt that the user did not ask for moves on.
    QTest::mouseClick(form->Button5, Qt::LeftButton);
    // Clearing the flag makes the stop just clicked look like a halt nobody asked for, which is
    // the case the notification handler moves on from.
    PlayerState.UserStopped = false;
    media->OnNotify(media);
    // Index 1 was the last of the two tracks, so moving on wraps round to 0.
    EXPECT_EQ(PlayerState.CurrentIndex, 0);
    EXPECT_EQ(media->Mode(), TMediaPlayer::mpPlaying);

    // The poll reads the length, which needs an open device.
    media->Close();
    // OnTimer is called directly, so the exception reaches this check and not the display handler.
    // That is why `shown` can still be empty below.
    EXPECT_THROW(form->Timer1->OnTimer(form->Timer1), std::exception);

    EXPECT_TRUE(shown.isEmpty()) << shown.join("; ").toStdString();
}

} // namespace
