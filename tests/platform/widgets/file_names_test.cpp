// File names that are not UTF-8: the dialog lists them (Qt's own listing
// leaves them out), their bytes survive the trip from the dialog through the
// playlist to the open, and the list shows them with replacement marks.

#include "platform/widgets/FileNames.h"
#include "tests/support/FormHarness.h"
#include "tests/support/QtTestApp.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Names that differ only in undecodable bytes would look alike in a failure message, so the tests
// compare and print them as spaced hex, such as "63 61 66 e9".
std::string hex(const QByteArray& bytes)
{
    return bytes.toHex(' ').toStdString();
}

// Each case goes from bytes to a name and back, then from the name to its display text and to Qt's
// own form.
TEST(FileNames, EveryByteSequenceComesBackWhole)
{
    const struct {
        const char* what;
        QByteArray bytes;
        const char16_t* shown;   // as the list shows it
    } cases[] = {
        {"ASCII", "song.mp3", u"song.mp3"},
        {"UTF-8, two and three bytes", "caf\xc3\xa9 \xe2\x82\xac.mp3", u"caf\u00e9 \u20ac.mp3"},
        {"UTF-8, four bytes", "\xf0\x9f\x8e\xb5.mp3", u"\U0001F3B5.mp3"},
        {"a real U+FFFD in the name", "a\xef\xbf\xbd.mp3", u"a\uFFFD.mp3"},
        {"Latin-1", "caf\xe9.mp3", u"caf\uFFFD.mp3"},
        {"Latin-1 before valid UTF-8", "\xe9\xc3\xa9", u"\uFFFD\u00e9"},
        {"overlong '/'", "a\xc0\xaf", u"a\uFFFD\uFFFD"},
        {"an encoded surrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"a sequence cut short", "\xe2\x82.mp3", u"\uFFFD\uFFFD.mp3"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"0xFF and 0x80", "\xff\x80", u"\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = fileNameFromBytes(c.bytes);
        // For "caf\xe9.mp3" the byte e9 has to come back, although the display text has only
        // U+FFFD in its place.
        EXPECT_EQ(hex(fileNameBytes(name)), hex(c.bytes));
        // Each byte that cannot be decoded gets its own mark: the cut-short "\xe2\x82.mp3" shows
        // two before the dot.
        EXPECT_EQ(displayFileName(name), QString::fromUtf16(c.shown));
        // What Qt decodes the same way is the same bytes again.
        EXPECT_EQ(QFile::encodeName(qtFileName(name)), QFile::encodeName(QFile::decodeName(c.bytes)));
        // A replacement character in Qt's decoding normally means broken input, so those cases are
        // left out. The second condition lets the name with a real U+FFFD back in, because its
        // bytes ef bf bd are valid UTF-8.
        if (!QFile::decodeName(c.bytes).contains(QChar::ReplacementCharacter) || c.bytes.contains("\xef\xbf\xbd")) {
            EXPECT_EQ(name, QString::fromUtf8(c.bytes)) << "text that is UTF-8 stays as it is";
        }
    }
    // Ordinary text becomes UTF-8.
    EXPECT_EQ(hex(fileNameBytes(u"caf\u00e9")), hex("caf\xc3\xa9"));
}

TEST(FileNames, QtsLossyPathIsMappedBackToTheFoldersEntry)
{
    fixtures::TempDir dir;
    const std::string base = dir.path("");
    // The folder "b\xe8t" comes before the file inside it, which could not be created otherwise.
    // Names without a dot are made as folders.
    for (const char* name : {"caf\xe9.mp3", "caf\xc3\xa9.mp3", "b\xe8t", "b\xe8t/x\xff.wav"}) {
        const std::string path = dir.path(name);
        if (std::string(name).find('.') == std::string::npos)
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        else
            fixtures::writeBytes(path, "x");
    }
    const QByteArray folder = QByteArray::fromStdString(dir.dir());
    const struct {
        QByteArray real;   // the entry, relative to the folder
    } cases[] = {{"caf\xe9.mp3"}, {"caf\xc3\xa9.mp3"}, {"b\xe8t/x\xff.wav"}};
    for (const auto& c : cases) {
        const QByteArray real = folder + '/' + c.real;
        SCOPED_TRACE(hex(c.real));
        // QFile::decodeName has already turned e9 into U+FFFD, so the string alone cannot give the
        // byte back; it has to come from the entry on disk. The last case needs this for the
        // folder and the file name alike.
        EXPECT_EQ(hex(fileNameBytes(fileSystemPath(QFile::decodeName(real)))), hex(real));
    }
    // A typed name of a missing file stays as typed.
    const QString missing = QFile::decodeName(folder + "/gone\xe9.mp3");
    EXPECT_EQ(fileSystemPath(missing), missing);
}

// URLs (drops, hand-overs, MPRIS) and command-line arguments name the bytes
// they spell, whatever Qt's own conversions make of them.
TEST(FileNames, UrlsAndArgumentsNameTheirBytes)
{
    const struct {
        const char* url;
        QByteArray path;   // empty: no local file
    } urls[] = {
        {"file:///m/caf%E9.wav", "/m/caf\xe9.wav"},
        {"file:///m/caf%C3%A9%20x.wav", "/m/caf\xc3\xa9 x.wav"},
        {"file:///m/\xc3\xa9t\xc3\xa9.wav", "/m/\xc3\xa9t\xc3\xa9.wav"},
        {"file:///m/%FF%80/a%25.wav", "/m/\xff\x80/a%.wav"},
        {"file://localhost/m/a.wav", "/m/a.wav"},
        {"file://elsewhere/m/a.wav", ""},
        {"https://example.org/a.wav", ""},
    };
    for (const auto& c : urls) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(hex(fileNameBytes(localFilePath(QUrl(QString::fromUtf8(c.url))))), hex(c.path));
        if (QByteArrayView(c.url).startsWith("file:")) {
            EXPECT_EQ(hex(fileNameBytes(commandLinePath(c.url))), hex(c.path));
        }
    }
    // Every name goes into a URL and comes out whole.
    for (const QByteArray& bytes : {QByteArray("/m/caf\xe9 #?%.wav"), QByteArray("/\xed\xa0\x80/\xc3\xa9"),
                                   QByteArray("/m/\xe2\x82.mp3")}) {
        SCOPED_TRACE(hex(bytes));
        const QUrl url = localFileUrl(fileNameFromBytes(bytes));
        EXPECT_EQ(hex(fileNameBytes(localFilePath(url))), hex(bytes));
        EXPECT_EQ(hex(fileNameBytes(localFilePath(QUrl(url.toString(QUrl::FullyEncoded))))), hex(bytes));
    }

    const QByteArray here = QFile::encodeName(QDir::currentPath());
    const struct {
        QByteArray argument, path;
    } arguments[] = {
        {"/m/caf\xe9.wav", "/m/caf\xe9.wav"},
        {"caf\xe9.wav", here + "/caf\xe9.wav"},
        {"./a/../-b\xff.wav", here + "/-b\xff.wav"},
        {"file:caf\xe9.wav", here + "/file:caf\xe9.wav"},
    };
    for (const auto& c : arguments) {
        SCOPED_TRACE(hex(c.argument));
        EXPECT_EQ(hex(fileNameBytes(commandLinePath(c.argument))), hex(c.path));
    }
}

// Folders list their regular files in natural order of the names.
TEST(FileNames, AFolderListsItsFilesInNaturalOrder)
{
    const std::vector<std::vector<const char*>> orders = {
        {"1.wav", "2.wav", "10.wav", "100.wav"},
        {"a.wav", "B.wav", "c.wav"},
        {"track 2 b.wav", "track 02 c.wav", "track 10 a.wav"},
        {"x", "x1", "x1a", "x2", "xa"},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order.front());
        for (size_t i = 0; i < order.size(); ++i)
            for (size_t j = 0; j < order.size(); ++j)
                EXPECT_EQ(naturalLess(QString::fromUtf8(order[i]), QString::fromUtf8(order[j])), i < j)
                    << order[i] << " against " << order[j];
    }

    fixtures::TempDir dir;
    for (const char* name : {"10.wav", "2.wav", "a.txt", "\xe9.wav"})
        fixtures::writeBytes(dir.path(name), "x");
    ASSERT_EQ(::mkdir(dir.path("1 folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("10.wav", dir.path("3 link.wav").c_str()), 0);
    ASSERT_EQ(::symlink("gone.wav", dir.path("4 dangling.wav").c_str()), 0);
    std::vector<std::string> names;
    const QByteArray folder = QByteArray::fromStdString(dir.dir());
    for (const QString& path : filesInFolder(QString::fromStdString(dir.dir())))
        names.push_back(hex(fileNameBytes(path)));
    std::vector<std::string> expected;
    for (const char* name : {"2.wav", "3 link.wav", "10.wav", "a.txt", "\xe9.wav"})
        expected.push_back(hex(folder + '/' + name));
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(isFolder(QString::fromStdString(dir.path("1 folder"))));
    EXPECT_FALSE(isFolder(QString::fromStdString(dir.path("2.wav"))));
    EXPECT_TRUE(filesInFolder(QString::fromStdString(dir.path("2.wav"))).isEmpty());
}

// Clicks `name` in the shown dialog's list and presses Return, or double-clicks it.
void chooseInList(QFileDialog* d, const QString& name, bool doubleClick)
{
    auto* view = d->findChild<QAbstractItemView*>(QStringLiteral("listView"));
    auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    // A failed ASSERT leaves only this function, so the caller still has to close the dialog.
    ASSERT_TRUE(view && edit);
    QModelIndex found;
    // The list may fill after the dialog appears, so the row is looked up again until it is there.
    ASSERT_TRUE(testing_support::waitFor([&] {
        const QModelIndex root = view->rootIndex();
        for (int row = 0; view->model() && row < view->model()->rowCount(root); ++row) {
            const QModelIndex i = view->model()->index(row, 0, root);
            if (i.data().toString() == name)
                found = i;
        }
        return found.isValid();
    })) << "the dialog does not list " << name.toStdString() << " but " << [&] {
        // Runs only when the wait has failed, to name the rows that were listed.
        std::string all;
        for (int row = 0; view->model() && row < view->model()->rowCount(view->rootIndex()); ++row)
            all += view->model()->index(row, 0, view->rootIndex()).data().toString().toStdString() + ", ";
        return all;
    }();
    // The click position is in viewport coordinates, so the row must be scrolled into view before
    // its rectangle is taken.
    view->scrollTo(found);
    const QPoint at = view->visualRect(found).center();
    if (doubleClick) {
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
        return;
    }
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
    EXPECT_EQ(edit->text(), name);
    QTest::keyClick(edit, Qt::Key_Return);
}

TEST(FileNames, ANameThatIsNotUtf8AddedThroughTheDialogPlays)
{
    testing_support::FormHarness h;
    const std::string raw = "caf\xe9.mp3";
    const std::string path = fixtures::writeMp3(h.dir.path(raw), {.sampleRate = 44100, .channels = 2, .frames = 44100});
    // The same name spelled in UTF-8 is another entry, not to be taken instead.
    fixtures::writeBytes(h.dir.path("caf\xc3\xa9.mp3"), "not audio");
    h.form->OpenDialog1->setFileName(QString::fromStdString(h.dir.path("start.mp3")));

    // Chosen by a click and Return, then again by a double click.
    for (const bool doubleClick : {false, true}) {
        SCOPED_TRACE(doubleClick ? "double click" : "click and Return");
        bool driven = false;
        QTimer poll;
        poll.setInterval(10);
        // Click() does not return while the modal dialog is open, so the dialog is driven from a
        // timer that fires in its event loop.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!d || driven)
                return;
            // Set before choosing, because the timer can fire again while chooseInList waits.
            driven = true;
            chooseInList(d, QFile::decodeName(QByteArray::fromStdString(raw)), doubleClick);
            // An open dialog would keep Click() from returning, so it is rejected after a failure.
            if (d->isVisible()) {
                ADD_FAILURE() << "the dialog did not take the name";
                d->reject();
            }
        });
        poll.start();
        const int before = PlayerState.TrackCount;
        h.form->Button1->Click();
        poll.stop();
        ASSERT_TRUE(driven);
        // Holds in both rounds: choosing the same file again adds a second track. It also guards
        // the index used next.
        ASSERT_EQ(PlayerState.TrackCount, before + 1);
        EXPECT_EQ(hex(fileNameBytes(PlayerState.TrackPaths[before])), hex(QByteArray::fromStdString(path)));
    }

    QListWidgetItem* item = h.form->ListBox1->item(0);
    ASSERT_NE(item, nullptr);
    auto* delegate = qobject_cast<QStyledItemDelegate*>(h.form->ListBox1->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    // The item keeps the name itself; the marks appear only in the text the delegate makes for
    // display.
    EXPECT_EQ(delegate->displayText(item->data(Qt::DisplayRole), QLocale()), QString::fromUtf16(u"caf\uFFFD.mp3"));

    // Recording is switched on before playback starts, so that the first samples are kept.
    h.output->record = true;
    h.form->Button3->Click();
    // The message is evaluated only on failure, when the list has a first error to show.
    EXPECT_TRUE(h.errors.empty()) << h.errors.front();
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), TMediaPlayer::mpPlaying);
    std::vector<float> heard;
    EXPECT_TRUE(testing_support::waitFor([&] {
        const std::vector<float> more = h.output->takeRendered();
        heard.insert(heard.end(), more.begin(), more.end());
        // 4410 frames of two channels are 8820 samples, a tenth of a second at 44100 Hz.
        return heard.size() >= 2 * 4410;
    })) << "heard " << heard.size() << " samples";
}

} // namespace
