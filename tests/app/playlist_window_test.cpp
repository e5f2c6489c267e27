// Adding files through the window and the two play options, as the user
// clicks them.

#include "playlist/PlayerState.h"
#include "tests/support/Clicks.h"
#include "tests/support/FormHarness.h"
#include "tests/support/PlayOrder.h"
#include "tests/support/QtTestApp.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

using testing_support::FormHarness;
using testing_support::isPermutation;
using testing_support::playOrder;
using testing_support::press;

namespace {

// Answers the next modal file dialog with `path`, or cancels it when empty.
void answerDialog(const QString& path, QStringList* filtersSeen = nullptr)
{
    // The click that opens the dialog blocks in the dialog's own event loop, so the answer has to
    // be queued before the click; the zero timer fires once that loop runs. Captures are by value
    // because this function has returned by then, while the list behind `filtersSeen` must outlive
    // the click.
    QTimer::singleShot(0, [=] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            ADD_FAILURE() << "no file dialog open";
            return;
        }
        if (filtersSeen)
            *filtersSeen = dialog->nameFilters();
        if (path.isEmpty()) {
            dialog->reject();
        } else {
            dialog->selectFile(path);
            // QFileDialog::accept is protected, so it is called by name through the meta-object.
            QMetaObject::invokeMethod(dialog, "accept");
        }
    });
}

TEST(AddFile, ThroughTheDialogListsTheFileAndEnablesTheTransport)
{
    FormHarness h;
    const QString path = QString::fromStdString(h.dir.path("first song.mp3"));
    QStringList filters;
    answerDialog(path, &filters);
    QTest::mouseClick(h.form->Button1, Qt::LeftButton);
    EXPECT_EQ(filters.size(), 2);
    EXPECT_EQ(PlayerState.TrackCount, 1);
    EXPECT_EQ(PlayerState.TrackPaths[0], path);
    ASSERT_EQ(h.form->ListBox1->count(), 1);
    EXPECT_EQ(h.form->ListBox1->item(0)->text(), "first song.mp3");
    // Adding only lists a file: -1 still means that no entry has been chosen.
    EXPECT_EQ(PlayerState.CurrentIndex, -1);
    for (TButton* b : {h.form->Button3, h.form->Button4, h.form->Button5, h.form->Button6})
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();

    // The same file again is a second entry.
    answerDialog(path);
    QTest::mouseClick(h.form->Button1, Qt::LeftButton);
    EXPECT_EQ(PlayerState.TrackCount, 2);
    EXPECT_EQ(h.form->ListBox1->item(1)->text(), "first song.mp3");

    // Cancel changes nothing.
    answerDialog(QString());
    QTest::mouseClick(h.form->Button1, Qt::LeftButton);
    EXPECT_EQ(PlayerState.TrackCount, 2);
    EXPECT_EQ(h.form->ListBox1->count(), 2);
    EXPECT_TRUE(h.errors.empty());
}

TEST(AddFile, InRandomOrderReshufflesAllEntries)
{
    FormHarness h;
    h.addTones(4);
    // Set directly instead of through CheckBox1, so that the only shuffle that can happen is the
    // one made by the add.
    PlayerState.RandomOrder = true;
    // Five zeros are no permutation of 0 to 4, so the check at the end passes only if the add
    // rebuilds the whole order, not just the slot of the new entry.
    PlayerState.PlayOrder.fill(0);
    answerDialog(QString::fromStdString(h.dir.path("new.wav")));
    QTest::mouseClick(h.form->Button1, Qt::LeftButton);
    EXPECT_EQ(PlayerState.TrackCount, 5);
    EXPECT_TRUE(isPermutation(playOrder()));
}

TEST(AddFile, AFullPlaylistOpensNoDialogAndSaysSo)
{
    FormHarness h;
    // Fills the list to its limit; the paths are only stored, and no files are written for them.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(h.add("/music/t" + std::to_string(i) + ".mp3")) << "entry " << i << " refused";
    EXPECT_TRUE(h.messages.empty());
    QString shown;
    bool dialogSeen = false;
    // Takes whichever modal window appears and closes it, since one left open would block the
    // click forever. References are fine here: the click returns only after the box is closed, and
    // the locals are still alive then.
    QTimer::singleShot(0, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        dialogSeen = qobject_cast<QFileDialog*>(modal) != nullptr;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            shown = box->text();
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            box->accept();
        } else if (modal) {
            modal->close();
        }
    });
    QTest::mouseClick(h.form->Button1, Qt::LeftButton);
    EXPECT_FALSE(dialogSeen);
    EXPECT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown, h.form->playlistFullMessage());
    // The message has to tell the user the limit itself.
    EXPECT_TRUE(shown.contains("100"));
    EXPECT_EQ(PlayerState.TrackCount, 100);
    EXPECT_EQ(h.form->ListBox1->count(), 100);
}

TEST(PlayOptions, FollowTheirBoxes)
{
    FormHarness h;
    h.addTones(3);

    press(h.form->CheckBox1);
    EXPECT_TRUE(PlayerState.RandomOrder);
    // Ticking the box shuffles at once, before anything plays.
    EXPECT_TRUE(isPermutation(playOrder()));
    const std::vector<int> kept = playOrder();
    press(h.form->CheckBox1);
    EXPECT_FALSE(PlayerState.RandomOrder);
    EXPECT_EQ(playOrder(), kept);   // switching off leaves the order as it was

    press(h.form->CheckBox2);
    EXPECT_TRUE(PlayerState.RepeatTrack);
    press(h.form->CheckBox2);
    EXPECT_FALSE(PlayerState.RepeatTrack);
    // Neither option chooses an entry or starts playback.
    EXPECT_EQ(PlayerState.CurrentIndex, -1);
}

}
