// The window as the desktop reaches it: MPRIS on a private session bus,
// driven with playerctl (a client written by others) and checked against the
// window's own state; the media keys; files dropped on the list, opened by
// URI or given in a batch; the dialog's start folder.

#include "app/DesktopSession.h"
#include "app/Mpris.h"
#include "app/RecentFolder.h"
#include "platform/widgets/FileNames.h"
#include "tests/support/FormHarness.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/SessionBus.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QRegularExpression>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QSettings>
#include <QStandardPaths>
#include <QStyledItemDelegate>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/wait.h>
#include <algorithm>
#include <iterator>
#include <optional>

using testing_support::FormHarness;
using testing_support::waitFor;

// Readable strings in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

constexpr int kWaitMs = 10000;
// Ten seconds a tone: nothing ends by itself while a test looks.
constexpr int64_t kLongTone = 441000;

testing_support::SessionBus& bus()
{
    // One bus for the whole process: QtDBus connects to the session bus once.
    static testing_support::SessionBus* b = [] {
        auto* created = new testing_support::SessionBus;
        if (created->available())
            qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(created->address()));
        return created;
    }();
    return *b;
}

class Desktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testing_support::SessionBus::installed() || testing_support::findExecutable("playerctl").empty())
            GTEST_SKIP() << "needs dbus-daemon and playerctl";
        ASSERT_TRUE(bus().available()) << bus().failure();
        h = std::make_unique<FormHarness>();
        session = std::make_unique<DesktopSession>(*h->form);
        session->publish();
        ASSERT_EQ(session->mprisName(), "org.mpris.MediaPlayer2.plejer");
    }

    void TearDown() override
    {
        session.reset();
        h.reset();
    }

    // Runs playerctl on the player while the window goes on handling events;
    // what it printed, without the final line break.
    std::string ctl(const std::vector<std::string>& args)
    {
        testing_support::Launch launch;
        launch.argv = {"playerctl", "--player=plejer"};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.environment = bus().clientEnv();
        launch.stdoutPath = scratch / ("out" + std::to_string(++calls));
        testing_support::Process p(launch);
        EXPECT_TRUE(waitFor([&] { return !p.running(); }, kWaitMs)) << "playerctl hangs";
        std::ifstream in(launch.stdoutPath);
        std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // Calls a method of the player interface with dbus-send; true on a reply.
    bool call(const std::string& method, const std::string& interface = "org.mpris.MediaPlayer2.Player")
    {
        testing_support::Launch launch;
        launch.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.mpris.MediaPlayer2.plejer",
                       "/org/mpris/MediaPlayer2", interface + "." + method};
        launch.environment = bus().clientEnv();
        testing_support::Process p(launch);
        EXPECT_TRUE(waitFor([&] { return !p.running(); }, kWaitMs)) << "dbus-send hangs";
        return p.status() && WIFEXITED(*p.status()) && WEXITSTATUS(*p.status()) == 0;
    }

    // A property of the root interface as dbus-send prints it: its strings,
    // or "true"/"false".
    QStringList get(const std::string& property)
    {
        testing_support::Launch launch;
        launch.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.mpris.MediaPlayer2.plejer",
                       "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties.Get",
                       "string:org.mpris.MediaPlayer2", "string:" + property};
        launch.environment = bus().clientEnv();
        launch.stdoutPath = scratch / ("get" + std::to_string(++calls));
        testing_support::Process p(launch);
        EXPECT_TRUE(waitFor([&] { return !p.running(); }, kWaitMs)) << "dbus-send hangs";
        QFile file(QString::fromStdString(launch.stdoutPath));
        file.open(QIODevice::ReadOnly);
        const QString reply = QString::fromUtf8(file.readAll());
        QStringList values;
        static const QRegularExpression value(R"re((?:string "([^"]*)")|(?:boolean (true|false)))re");
        for (auto it = value.globalMatch(reply); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            values << (m.capturedLength(1) ? m.captured(1) : m.captured(2));
        }
        return values;
    }

    TMediaPlayer::TMPModes mode() const { return h->form->MediaPlayer1->Mode(); }

    testing_support::ScratchDir scratch{"plejer-mpris"};
    int calls = 0;
    std::unique_ptr<FormHarness> h;
    std::unique_ptr<DesktopSession> session;
};

// Closes every message box that shows while it lives and counts them.
struct MessageBoxes {
    MessageBoxes()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts.push_back(box->text());
                box->accept();
            }
        });
        timer.start(5);
    }
    QTimer timer;
    QStringList texts;
};

// Each command does what the click on its button does, and the bus reports
// what the window then holds. The steps run in order on one playlist.
TEST_F(Desktop, TransportCommandsActAsTheirButtonsAndReportTheWindowsState)
{
    // Before the first add the buttons are disabled and the commands do
    // nothing: Stop or Pause clicked in code would raise "No MCI device open".
    // (playerctl asks CanPlay and the like first, so the methods are called
    // directly.)
    for (const char* method : {"Play", "Pause", "PlayPause", "Stop", "Next"})
        EXPECT_TRUE(call(method)) << method;
    testing_support::pump(100);
    EXPECT_TRUE(h->errors.empty()) << h->errors.front();
    EXPECT_EQ(PlayerState.CurrentIndex, -1);
    EXPECT_EQ(ctl({"status"}), "Stopped");

    h->addTones(2, kLongTone);
    testing_support::Launch follow;
    follow.argv = {"playerctl", "--player=plejer", "--follow", "status"};
    follow.environment = bus().clientEnv();
    follow.stdoutPath = scratch / "follow";
    testing_support::Process follower(follow);
    testing_support::pump(300);

    struct Step {
        const char* command;
        TMediaPlayer::TMPModes mode;
        const char* status;
        int entry;
        bool userStopped;
        bool timer;   // Pause again resumes with the poll left off, as the button does
    };
    const Step steps[] = {
        {"play-pause", TMediaPlayer::mpPlaying, "Playing", 0, false, true},
        {"play-pause", TMediaPlayer::mpPaused, "Paused", 0, false, false},
        {"play-pause", TMediaPlayer::mpPlaying, "Playing", 0, false, false},
        {"next", TMediaPlayer::mpPlaying, "Playing", 1, false, true},
        {"stop", TMediaPlayer::mpStopped, "Stopped", 1, true, false},
        {"play", TMediaPlayer::mpPlaying, "Playing", 1, false, true},
        {"pause", TMediaPlayer::mpPaused, "Paused", 1, false, false},
        {"next", TMediaPlayer::mpPlaying, "Playing", 0, false, true},
    };
    std::set<std::string> trackIds;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command);
        const int before = int(PlayerState.CurrentIndex);
        ctl({s.command});
        ASSERT_TRUE(waitFor([&] { return mode() == s.mode && h->openEntry() == s.entry; }, kWaitMs))
            << "mode " << mode() << ", entry " << h->openEntry() << " after index " << before;
        EXPECT_EQ(PlayerState.UserStopped, s.userStopped);
        EXPECT_EQ(h->form->Timer1->enabled(), s.timer);
        EXPECT_EQ(ctl({"status"}), s.status);
        EXPECT_EQ(ctl({"metadata", "title"}), "tone" + std::to_string(s.entry) + ".wav");
        EXPECT_EQ(ctl({"metadata", "xesam:url"}),
                  QUrl::fromLocalFile(PlayerState.TrackPaths[size_t(s.entry)]).toString().toStdString());
        EXPECT_EQ(ctl({"metadata", "mpris:length"}), "10000000");
        trackIds.insert(ctl({"metadata", "mpris:trackid"}));
    }
    EXPECT_EQ(trackIds.size(), 2u) << "one id per entry";
    EXPECT_TRUE(h->errors.empty()) << h->errors.front();

    // Every change of the status was announced, once, in order.
    testing_support::pump(300);
    follower.stop(SIGTERM, 1000);
    std::ifstream in(follow.stdoutPath);
    std::vector<std::string> announced;
    for (std::string line; std::getline(in, line);)
        if (announced.empty() || announced.back() != line)
            announced.push_back(line);
    EXPECT_EQ(announced, (std::vector<std::string>{"Stopped", "Playing", "Paused", "Playing", "Stopped", "Playing",
                                                   "Paused", "Playing"}));
}

// How a call reaches the player without anyone waiting for its reply, as key
// bindings and scripts send it: dbus-send without --print-reply sends a signal
// by default, or with --type=method_call a call that wants no reply; either
// way it exits as soon as the message is out.
struct Sending {
    const char* name;
    std::vector<std::string> options;
};
void PrintTo(const Sending& s, std::ostream* os)
{
    *os << s.name;
}

class FireAndForget : public Desktop, public ::testing::WithParamInterface<Sending> {
protected:
    void send(const std::string& method, const std::vector<std::string>& args = {})
    {
        testing_support::Launch launch;
        launch.argv = {"dbus-send", "--session"};
        launch.argv.insert(launch.argv.end(), GetParam().options.begin(), GetParam().options.end());
        launch.argv.insert(launch.argv.end(), {"--dest=org.mpris.MediaPlayer2.plejer", "/org/mpris/MediaPlayer2",
                                               "org.mpris.MediaPlayer2.Player." + method});
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.environment = bus().clientEnv();
        testing_support::Process p(launch);
        EXPECT_TRUE(waitFor([&] { return !p.running(); }, kWaitMs)) << "dbus-send hangs";
        EXPECT_TRUE(p.status() && WIFEXITED(*p.status()) && WEXITSTATUS(*p.status()) == 0) << method;
    }
};

// Every method is carried out as its call with a reply would be: OpenUri adds,
// the transport methods act as their buttons, and the bus reports the result.
TEST_P(FireAndForget, EveryMethodIsCarriedOut)
{
    for (int i = 0; i < 2; ++i) {
        const std::string path = fixtures::writeWav(h->dir.path("entry" + std::to_string(i) + ".wav"),
                                                    {.frames = kLongTone, .frequency = 330.0 * (i + 1)});
        send("OpenUri", {"string:" + QUrl::fromLocalFile(QString::fromStdString(path)).toString().toStdString()});
        ASSERT_TRUE(waitFor([&] { return PlayerState.TrackCount == i + 1; }, kWaitMs)) << "OpenUri " << path;
    }
    struct Step {
        const char* method;
        TMediaPlayer::TMPModes mode;
        const char* status;
        int entry;
    };
    const Step steps[] = {
        {"Play", TMediaPlayer::mpPlaying, "Playing", 0},     {"Pause", TMediaPlayer::mpPaused, "Paused", 0},
        {"PlayPause", TMediaPlayer::mpPlaying, "Playing", 0}, {"Next", TMediaPlayer::mpPlaying, "Playing", 1},
        {"PlayPause", TMediaPlayer::mpPaused, "Paused", 1},   {"Stop", TMediaPlayer::mpStopped, "Stopped", 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.method);
        send(s.method);
        ASSERT_TRUE(waitFor([&] { return mode() == s.mode && h->openEntry() == s.entry; }, kWaitMs))
            << "mode " << mode() << ", entry " << h->openEntry();
        EXPECT_EQ(ctl({"status"}), s.status);
    }
    EXPECT_TRUE(h->errors.empty()) << h->errors.front();
}

INSTANTIATE_TEST_SUITE_P(DbusSend, FireAndForget,
                         ::testing::Values(Sending{"AsASignal", {}}, Sending{"AsACallWithoutReply", {"--type=method_call"}}),
                         [](const ::testing::TestParamInfo<Sending>& info) { return std::string(info.param.name); });

// Hours of a tone as an MP3, made in a moment: the frames of a second of a
// CBR tone, without the Info frame, repeated. Nothing in the file tells its
// length, and it is long enough to be counted in the background. The length
// in frames it holds goes to `frames`.
std::string writeLongMp3(const std::string& path, int hours, int64_t* frames)
{
    const std::string bytes = fixtures::readBytes(fixtures::writeMp3(path, {.channels = 1, .frames = 44100}));
    const size_t info = fixtures::id3v2End(bytes);
    const size_t first = info + fixtures::layer3FrameSize(bytes, info);
    size_t end = first;
    int64_t count = 0;
    for (size_t size; (size = fixtures::layer3FrameSize(bytes, end)) && end + size <= bytes.size(); end += size)
        ++count;
    if (first == info || count == 0)
        throw std::runtime_error("no MPEG frames in " + path);
    const std::string block = bytes.substr(first, end - first);
    const int64_t repeats = int64_t(hours) * 3600 * 44100 / (count * 1152);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (int64_t i = 0; i < repeats; ++i)
        out.write(block.data(), std::streamsize(block.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
    *frames = repeats * count * 1152;
    return path;
}

// While a long MP3's frames are still being counted, Metadata has no
// mpris:length; once the count has ended, the exact one is announced, also
// while paused, when nothing else happens.
TEST_F(Desktop, ALengthStillBeingCountedIsLeftOutUntilItIsKnown)
{
    int64_t frames = 0;
    ASSERT_TRUE(h->add(writeLongMp3(h->dir.path("long.mp3"), 10, &frames)));
    const int64_t exact = framesToMs(frames, 44100) * 1000;
    testing_support::Launch monitor;
    monitor.argv = {"dbus-monitor", "--session",
                    "type='signal',path='/org/mpris/MediaPlayer2',interface='org.freedesktop.DBus.Properties'"};
    monitor.environment = bus().clientEnv();
    monitor.stdoutPath = scratch / "monitor";
    testing_support::Process monitoring(monitor);
    const auto printed = [&] {
        std::ifstream in(monitor.stdoutPath);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // It has become a monitor once the bus has taken its name back.
    ASSERT_TRUE(waitFor([&] { return printed().find("NameLost") != std::string::npos; }, kWaitMs));
    // The session's icon, set a second after it began (the window does not
    // paint here), is done with.
    testing_support::pump(1100);

    TMediaPlayer* media = h->form->MediaPlayer1;
    auto* player = session->findChild<MprisPlayer*>();
    ASSERT_NE(player, nullptr);
    h->form->Button3->click();
    h->form->Button4->click();
    ASSERT_EQ(mode(), TMediaPlayer::mpPaused);
    const QVariantMap counting = player->metadata();
    ASSERT_FALSE(media->lengthKnown()) << "counted at once: the file is too short for this test";
    EXPECT_EQ(counting.value("xesam:url").toString(), QUrl::fromLocalFile(PlayerState.TrackPaths[0]).toString());
    EXPECT_FALSE(counting.contains("mpris:length")) << counting.value("mpris:length").toLongLong();

    ASSERT_TRUE(waitFor([&] { return media->lengthKnown(); }, 60000)) << "the count does not end";
    EXPECT_EQ(media->Length() * 1000, exact);
    // Three times the interval at which the player looks for the length;
    // nothing else reaches the window this soon after a pause.
    testing_support::pump(750);
    monitoring.stop(SIGTERM, 1000);
    EXPECT_EQ(ctl({"metadata", "mpris:length"}), std::to_string(exact));

    // Each announcement of Metadata as dbus-monitor prints it: its
    // mpris:length, or none.
    std::vector<std::optional<int64_t>> announced;
    const std::string log = printed();
    for (size_t at = log.find("\nsignal "); at != std::string::npos;) {
        const size_t next = log.find("\nsignal ", at + 1);
        const std::string signal = log.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next;
        if (signal.find("member=PropertiesChanged") == std::string::npos
            || signal.find("string \"Metadata\"") == std::string::npos)
            continue;
        const size_t key = signal.find("string \"mpris:length\"");
        const size_t value = signal.find("int64 ", key);
        announced.push_back(key == std::string::npos ? std::nullopt
                                                     : std::optional<int64_t>(std::stoll(signal.substr(value + 6))));
    }
    ASSERT_FALSE(announced.empty()) << log;
    EXPECT_EQ(announced.back(), exact) << log;
    for (const std::optional<int64_t>& length : announced)
        EXPECT_TRUE(!length || *length == exact) << *length;
}

// The root interface names the player and its entry, and claims the media
// types the entry claims; Quit is "Izadji".
TEST_F(Desktop, TheRootInterfaceNamesThePlayerAndItsEntry)
{
    EXPECT_EQ(get("Identity"), QStringList{"Plejer"});
    EXPECT_EQ(get("DesktopEntry"), QStringList{"org.plejer.Plejer"});
    EXPECT_EQ(get("CanQuit"), QStringList{"true"});
    EXPECT_EQ(get("CanRaise"), QStringList{"true"});
    EXPECT_EQ(get("HasTrackList"), QStringList{"false"});
    QFile entry(PLEJER_DESKTOP_ENTRY);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    QStringList claimed;
    for (const QString& line : QString::fromUtf8(entry.readAll()).split('\n'))
        if (line.startsWith("MimeType="))
            claimed = line.mid(9).split(';', Qt::SkipEmptyParts);
    QStringList offered = get("SupportedMimeTypes");
    claimed.sort();
    offered.sort();
    EXPECT_FALSE(claimed.isEmpty());
    EXPECT_EQ(offered, claimed);

    QTimer::singleShot(0, [&] { EXPECT_TRUE(call("Quit", "org.mpris.MediaPlayer2")); });
    bool timedOut = false;
    QTimer::singleShot(kWaitMs, qApp, [&] {
        timedOut = true;
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    EXPECT_FALSE(timedOut) << "Quit did not end the event loop";
}

// Setting Shuffle or LoopStatus toggles its box as the user's click would,
// running its click event; a user's click shows on the bus.
TEST_F(Desktop, ShuffleAndLoopAreTheTwoBoxes)
{
    h->addTones(3);
    TCheckBox* shuffle = h->form->CheckBox1;
    TCheckBox* repeat = h->form->CheckBox2;
    EXPECT_EQ(ctl({"shuffle"}), "Off");
    EXPECT_EQ(ctl({"loop"}), "Playlist");

    ctl({"shuffle", "On"});
    ASSERT_TRUE(waitFor([&] { return shuffle->isChecked(); }, kWaitMs));
    EXPECT_TRUE(PlayerState.RandomOrder);
    std::vector<int> order(PlayerState.PlayOrder.begin(), PlayerState.PlayOrder.begin() + 3);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ctl({"shuffle"}), "On");
    ctl({"shuffle", "On"});   // already on: no toggle back
    testing_support::pump(100);
    EXPECT_TRUE(shuffle->isChecked());

    ctl({"loop", "Track"});
    ASSERT_TRUE(waitFor([&] { return repeat->isChecked(); }, kWaitMs));
    EXPECT_TRUE(PlayerState.RepeatTrack);
    EXPECT_EQ(ctl({"loop"}), "Track");
    ctl({"loop", "Playlist"});
    ASSERT_TRUE(waitFor([&] { return !repeat->isChecked(); }, kWaitMs));
    EXPECT_FALSE(PlayerState.RepeatTrack);

    // The user's own click.
    QTest::mouseClick(shuffle, Qt::LeftButton, {}, QPoint(6, shuffle->height() / 2));
    EXPECT_FALSE(PlayerState.RandomOrder);
    EXPECT_EQ(ctl({"shuffle"}), "Off");
}

// A file that cannot be played raises from the bus what a click raises.
TEST_F(Desktop, AnErrorShowsAsAClickWouldShowIt)
{
    const std::string bad = fixtures::writeBytes(h->dir.path("broken.mp3"), "no sound here\n");
    ASSERT_TRUE(h->add(bad));
    ctl({"play"});
    ASSERT_TRUE(waitFor([&] { return h->errors.size() == 1; }, kWaitMs));
    QTest::mouseClick(h->form->Button6, Qt::LeftButton);
    ASSERT_EQ(h->errors.size(), 2u);
    EXPECT_EQ(h->errors[0], h->errors[1]);
    EXPECT_EQ(ctl({"status"}), "Stopped");
}

// With the window focused, the keyboard's media keys act as the buttons.
TEST_F(Desktop, MediaKeysActAsTheButtons)
{
    h->addTones(2, kLongTone);
    h->form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(h->form.get()));
    QWidget* focus = h->form->ListBox1;
    focus->setFocus();
    const std::pair<Qt::Key, std::pair<TMediaPlayer::TMPModes, int>> keys[] = {
        {Qt::Key_MediaPlay, {TMediaPlayer::mpPlaying, 0}},
        {Qt::Key_MediaTogglePlayPause, {TMediaPlayer::mpPaused, 0}},
        {Qt::Key_MediaTogglePlayPause, {TMediaPlayer::mpPlaying, 0}},
        {Qt::Key_MediaNext, {TMediaPlayer::mpPlaying, 1}},
        {Qt::Key_MediaPause, {TMediaPlayer::mpPaused, 1}},
        {Qt::Key_MediaStop, {TMediaPlayer::mpStopped, 1}},
    };
    for (const auto& step : keys) {
        const Qt::Key key = step.first;
        const auto expected = step.second;
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        QTest::sendKeyEvent(QTest::Press, focus, key, QString(), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, focus, key, QString(), Qt::NoModifier);
        EXPECT_TRUE(waitFor([&] { return mode() == expected.first && h->openEntry() == expected.second; }, kWaitMs))
            << "mode " << mode() << ", entry " << h->openEntry();
    }
    EXPECT_TRUE(h->errors.empty());
}

// Drops, OpenUri and a batch all take the one add path: the order given, the
// list, the shuffle, and at the limit its message once.
TEST_F(Desktop, EveryWayInAddsThroughTheOneAddPath)
{
    ASSERT_TRUE(h->add(h->dir.path("first.wav")));
    h->form->CheckBox1->click();
    ASSERT_TRUE(PlayerState.RandomOrder);

    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(h->dir.path("dropped b.mp3").c_str()),
                   QUrl(QStringLiteral("https://example.org/not-a-file.mp3")),
                   QUrl::fromLocalFile(h->dir.path("dropped a.wav").c_str())});
    QWidget* list = h->form->ListBox1->viewport();
    const QPoint at = list->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list, &drop);
    EXPECT_TRUE(drop.isAccepted());
    delete data;

    ctl({"open", QUrl::fromLocalFile(h->dir.path("opened.wav").c_str()).toString().toStdString()});
    ASSERT_TRUE(waitFor([&] { return PlayerState.TrackCount == 4; }, kWaitMs));
    const QStringList expected = {"first.wav", "dropped b.mp3", "dropped a.wav", "opened.wav"};
    QStringList listed;
    for (int i = 0; i < h->form->ListBox1->count(); ++i)
        listed << h->form->ListBox1->item(i)->text();
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(PlayerState.TrackPaths[1].toStdString(), h->dir.path("dropped b.mp3"));
    std::vector<int> order(PlayerState.PlayOrder.begin(), PlayerState.PlayOrder.begin() + 4);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));

    // 97 more fit, the rest are refused with one message.
    QStringList many;
    for (int i = 0; i < 100; ++i)
        many << QString("/music/%1.mp3").arg(i);
    MessageBoxes boxes;
    EXPECT_EQ(h->form->addFiles(many), 96);
    testing_support::pump(100);
    EXPECT_EQ(boxes.texts, QStringList{h->form->playlistFullMessage()});
    EXPECT_EQ(PlayerState.TrackCount, 100);
    EXPECT_EQ(h->form->ListBox1->count(), 100);
    EXPECT_EQ(h->form->ListBox1->item(99)->text(), "95.mp3");
}

// Drops the mime data's URLs on the list as a file manager drops them.
bool dropOnList(TForm1& form, const QByteArray& uriList)
{
    QMimeData data;
    data.setData(QStringLiteral("text/uri-list"), uriList);
    QWidget* list = form.ListBox1->viewport();
    const QPoint at = list->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list, &enter);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list, &drop);
    return enter.isAccepted() && drop.isAccepted();
}

std::string hex(const QByteArray& bytes)
{
    return bytes.toHex(' ').toStdString();
}

// A name that is not UTF-8 reaches the playlist whole on every way in: it is
// listed as the dialog shows it, and it plays. Beside each lies the same name
// spelled in UTF-8, which is another file and must not be taken instead.
TEST_F(Desktop, ANameThatIsNotUtf8PlaysFromEveryWayIn)
{
    const std::vector<std::string> ways = {"command line", "command-line URL", "drop", "OpenUri", "second launch"};
    for (size_t i = 0; i < ways.size(); ++i) {
        const std::string& way = ways[i];
        SCOPED_TRACE(way);
        const QByteArray real = QByteArray::fromStdString(h->dir.path("caf\xe9 " + way + ".wav"));
        fixtures::writeWav(real.toStdString(), {.sampleRate = 44100, .channels = 1, .frames = kLongTone});
        fixtures::writeBytes(h->dir.path("caf\xc3\xa9 " + way + ".wav"), "not audio");
        const QByteArray uri = "file://" + real.toPercentEncoding("/");
        if (way == "command line") {
            h->form->addFiles({commandLinePath(real)});
        } else if (way == "command-line URL") {
            h->form->addFiles({commandLinePath(uri)});
        } else if (way == "drop") {
            EXPECT_TRUE(dropOnList(*h->form, uri + "\r\n"));
        } else if (way == "OpenUri") {
            ctl({"open", uri.toStdString()});
        } else {
            EXPECT_TRUE(DesktopSession::handToRunningInstance({fileNameFromBytes(real)}));
        }
        ASSERT_TRUE(waitFor([&] { return PlayerState.TrackCount == int(i) + 1; }, kWaitMs));
        EXPECT_EQ(hex(fileNameBytes(PlayerState.TrackPaths[i])), hex(real));
        QListWidgetItem* item = h->form->ListBox1->item(int(i));
        ASSERT_NE(item, nullptr);
        auto* delegate = qobject_cast<QStyledItemDelegate*>(h->form->ListBox1->itemDelegate());
        ASSERT_NE(delegate, nullptr);
        EXPECT_EQ(delegate->displayText(item->data(Qt::DisplayRole), QLocale()),
                  QString::fromUtf8("caf\uFFFD " + way + ".wav"));
    }
    for (size_t i = 0; i < ways.size(); ++i) {
        SCOPED_TRACE(ways[i]);
        QTest::mouseClick(i == 0 ? h->form->Button3 : h->form->Button6, Qt::LeftButton);
        EXPECT_TRUE(h->errors.empty()) << h->errors.front();
        h->errors.clear();
        EXPECT_EQ(mode(), TMediaPlayer::mpPlaying);
        EXPECT_EQ(h->openEntry(), int(i));
        // The desktop is told the same file: the URL names its bytes.
        const std::string url = ctl({"metadata", "xesam:url"});
        ASSERT_EQ(url.rfind("file://", 0), 0u) << url;
        EXPECT_EQ(hex(QByteArray::fromPercentEncoding(QByteArray::fromStdString(url.substr(7)))),
                  hex(fileNameBytes(PlayerState.TrackPaths[i])));
    }
}

// A folder, on each way in that takes one, adds the files directly inside it
// that the dialog offers, in natural order of their names, through the one
// add path: at the limit its message shows once.
TEST_F(Desktop, AFolderAddsWhatTheDialogOffersInsideItInNaturalOrder)
{
    const std::string folder = h->dir.path("m\xe9");
    std::filesystem::create_directories(folder + "/sub");
    for (const char* name : {"10.wav", "2.wav", "a.txt", "B.MP3", "c.wave", "d.flac", "sub/1.wav"})
        fixtures::writeBytes(folder + "/" + name, "x");
    const QStringList expected = {"2.wav", "10.wav", "B.MP3", "c.wave"};
    const QByteArray uri = "file://" + QByteArray::fromStdString(folder).toPercentEncoding("/");
    for (const std::string way : {"command line", "drop", "OpenUri"}) {
        SCOPED_TRACE(way);
        h->form->ListBox1->clear();
        PlayerState.TrackCount = 0;
        if (way == "command line")
            h->form->addFiles({commandLinePath(QByteArray::fromStdString(folder))});
        else if (way == "drop")
            EXPECT_TRUE(dropOnList(*h->form, uri + "\r\n"));
        else
            ctl({"open", uri.toStdString()});
        ASSERT_TRUE(waitFor([&] { return PlayerState.TrackCount == expected.size(); }, kWaitMs));
        QStringList listed;
        for (int i = 0; i < h->form->ListBox1->count(); ++i)
            listed << h->form->ListBox1->item(i)->text();
        EXPECT_EQ(listed, expected);
        EXPECT_EQ(hex(fileNameBytes(PlayerState.TrackPaths[0])), hex(QByteArray::fromStdString(folder + "/2.wav")));
    }

    // 98 entries and a folder of three: two are added, and the message shows once.
    const std::string full = h->dir.path("three");
    std::filesystem::create_directories(full);
    for (const char* name : {"1.wav", "2.wav", "3.wav"})
        fixtures::writeBytes(full + "/" + name, "x");
    QStringList many;
    for (int i = PlayerState.TrackCount; i < 98; ++i)
        many << QString("/music/%1.mp3").arg(i);
    h->form->addFiles(many);
    ASSERT_EQ(PlayerState.TrackCount, 98);
    MessageBoxes boxes;
    EXPECT_EQ(h->form->addFiles({QString::fromStdString(full)}), 2);
    testing_support::pump(100);
    EXPECT_EQ(boxes.texts, QStringList{h->form->playlistFullMessage()});
    EXPECT_EQ(h->form->ListBox1->item(99)->text(), "2.wav");
}

// The dialog starts in the music folder the first time (home without one),
// then where the last added file lies, also in the next run.
TEST(DialogFolder, MusicFirstThenTheLastFilesFolderAcrossRuns)
{
    testing_support::app();
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "plejer", "plejer").clear();
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    const QString first = QFileInfo(music).isDir() ? music : QDir::homePath();
    testing_support::ScratchDir elsewhere("plejer-folder");
    {
        FormHarness run;
        EXPECT_EQ(run.form->OpenDialog1->InitialDir(), first);
        run.form->addFiles({QString::fromStdString(elsewhere / "x.wav")});
        EXPECT_EQ(run.form->OpenDialog1->FileName().toStdString(), elsewhere / "x.wav");
    }
    FormHarness next;
    EXPECT_EQ(next.form->OpenDialog1->InitialDir().toStdString(), elsewhere.dir());
    EXPECT_EQ(dialogStartFolder().toStdString(), elsewhere.dir());
    EXPECT_TRUE(next.form->OpenDialog1->FileName().isEmpty());
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "plejer", "plejer").clear();
}


// The window's icon is the entry's SVG at each size a window manager shows,
// set once the window has painted.
TEST(WindowIcon, IsTheEntrysIconAtEverySizeOnceTheWindowHasPainted)
{
    testing_support::app();
    QApplication::setWindowIcon(QIcon());
    const QIcon svg(QStringLiteral(PLEJER_ICON_SVG));
    const QIcon icon = DesktopSession::windowIcon();
    ASSERT_EQ(icon.availableSizes().size(), qsizetype(std::size(DesktopSession::kIconSizes)));
    for (int size : DesktopSession::kIconSizes) {
        SCOPED_TRACE(size);
        const QImage embedded = icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage rendered = svg.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(embedded.size(), QSize(size, size));
        ASSERT_EQ(rendered.size(), QSize(size, size)) << "the SVG does not render (libqt6svg6)";
        int worst = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const QRgb a = embedded.pixel(x, y), b = rendered.pixel(x, y);
                worst = std::max({worst, std::abs(qAlpha(a) - qAlpha(b)), std::abs(qRed(a) - qRed(b)),
                                  std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
            }
        EXPECT_LE(worst, 8) << "app/icons/org.plejer.Plejer-" << size << ".png is not the SVG at that size";
    }

    FormHarness h;
    DesktopSession session(*h.form);
    ASSERT_TRUE(testing_support::waitFor([] { return !QApplication::windowIcon().isNull(); }, 5000));
    EXPECT_EQ(QApplication::windowIcon().availableSizes(), icon.availableSizes());
    EXPECT_EQ(QApplication::windowIcon().pixmap(QSize(32, 32)).toImage(), icon.pixmap(QSize(32, 32)).toImage());
}

}
