// File names that are not UTF-8: their bytes survive the trip from Qt's
// lossy text back to the folder's entry, and the list shows them with
// replacement marks.

#include "platform/widgets/FileNames.h"
#include "tests/support/FormHarness.h"
#include "tests/support/QtTestApp.h"

#include <QAbstractItemView>
#include <QFileDialog>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

std::string hex(const QByteArray& bytes)
{
    return bytes.toHex(' ').toStdString();
}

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
        EXPECT_EQ(hex(fileNameBytes(name)), hex(c.bytes));
        EXPECT_EQ(displayFileName(name), QString::fromUtf16(c.shown));
        // What Qt decodes the same way is the same bytes again.
        EXPECT_EQ(QFile::encodeName(qtFileName(name)), QFile::encodeName(QFile::decodeName(c.bytes)));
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
        EXPECT_EQ(hex(fileNameBytes(fileSystemPath(QFile::decodeName(real)))), hex(real));
    }
    // A typed name of a missing file stays as typed.
    const QString missing = QFile::decodeName(folder + "/gone\xe9.mp3");
    EXPECT_EQ(fileSystemPath(missing), missing);
}

} // namespace
