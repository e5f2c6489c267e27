// Random sequences of what a user can do, driven against the real window and
// media component on the null output, and checked after every step against a
// small model of the player: where the sequence stands, whether the user
// stopped, the poll timer, the component's mode and which entry sounds.
//
// The model is written from how the commands are meant to behave, not from
// the handlers. It cannot predict a shuffle, so it takes each new order from
// PlayerState.PlayOrder and checks that it is a permutation.
//
// Each entry is a 16 s tone at 1 kHz (so the whole entry fits the device's
// sample ring); its peak level tells which file sounds. The output is
// stalled except while the test listens (eight times faster than real time),
// so that an entry ends only when a step says so: then the output plays the
// rest at once. The notifications that the end raises can be held back for
// one user action, so that the action meets the end before the window has
// seen it. The real poll timer is slowed down to an hour so that its ticks
// come only as steps of the sequence.
//
// A mismatch names the seed, the step and the actions so far; the sequence
// depends on the seed alone, so `--gtest_filter='*Model*/<seed>'` replays it.

#include "tests/support/NullOutput.h"
#include "playlist/PlayerState.h"
#include "playlist/Random.h"
#include "tests/support/Clicks.h"
#include "tests/support/FormHarness.h"
#include "tests/support/PlayOrder.h"
#include "tests/support/QtTestApp.h"

#include <QFileDialog>
#include <QMetaEnum>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cmath>
#include <random>
#include <sstream>
#include <thread>

using testing_support::FormHarness;
using testing_support::isPermutation;
using testing_support::playOrder;
using testing_support::waitFor;
using M = TMediaPlayer;

namespace {

constexpr int kRate = 1000;
constexpr int64_t kEntryFrames = 16 * kRate;
constexpr int kSpeedup = 8;
constexpr double kLevelTolerance = 0.01;
const std::string kNoDevice = "No MCI device open";
const std::string kNoServer = "no sound server is running (PipeWire or PulseAudio); start one and press Play";

// The files the user may pick: tones of distinct levels, a file that is a
// header alone, the typed name of a file that does not exist, and a FLAC of
// which nothing decodes.
struct File {
    std::string path;
    double level;   // peak of its tone; 0 for a file that cannot be played
};

// --- the model -------------------------------------------------------------

// An error shown: this text, or one that names this file.
struct Expected {
    std::string text;
    bool exact = true;
};

enum class Mode { NoDevice, Stopped, Playing, Paused };

struct Model {
    const std::vector<File>* files = nullptr;
    std::vector<int> entries;   // the file of each entry, in the order of adding
    bool random = false;
    bool repeat = false;
    int current = -1;
    bool userStopped = false;
    bool timer = false;
    std::vector<int> order;     // PlayOrder as last built
    Mode mode = Mode::NoDevice;
    int openFile = -1;          // the file the device has open
    bool atEnd = false;         // stopped where the entry ends
    bool outputOpen = false;    // the device's output is open
    bool serverDown = false;    // outputs cannot be opened
    bool endPending = false;    // a notification of an end or a failed play is on its way
    bool playedOut = false;     // every frame has sounded; the component has not seen it yet
    bool awaitEnd = false;      // a play that ends at once has started
    bool stuckPending = false;  // a play waits for a server that is down; it gets stuck soon
    std::vector<Expected> errors;

    int count() const { return int(entries.size()); }
    const File& file(int f) const { return (*files)[size_t(f)]; }

    // Stop; false when it raised.
    bool stop()
    {
        if (mode == Mode::NoDevice) {
            errors.push_back({kNoDevice});
            return false;
        }
        mode = Mode::Stopped;
        atEnd = playedOut = false;
        userStopped = true;
        timer = false;
        return true;
    }

    bool next()
    {
        timer = false;
        if (!repeat || current == -1) {
            ++current;
            if (current == count())
                current = 0;
        }
        if (mode == Mode::Playing)
            stop();
        const int f = entries[size_t(random ? order[size_t(current)] : current)];
        // The open closes the previous entry's device first.
        mode = Mode::NoDevice;
        openFile = -1;
        atEnd = outputOpen = playedOut = stuckPending = false;
        if (file(f).level == 0) {
            errors.push_back({file(f).path.substr(file(f).path.rfind('/') + 1), false});
            return false;
        }
        // The file opens whether or not a server runs; only playing needs one.
        mode = Mode::Stopped;
        openFile = f;
        outputOpen = !serverDown;
        return play();
    }

    bool play()
    {
        if (current == -1 && !next())
            return false;
        if (mode == Mode::NoDevice) {
            errors.push_back({kNoDevice});
            return false;
        }
        if (mode != Mode::Playing) {
            atEnd = false;   // a play at the end starts again from the beginning
            resume();
        }
        userStopped = false;
        timer = true;
        return true;
    }

    void pause()
    {
        if (mode == Mode::NoDevice) {
            errors.push_back({kNoDevice});
            return;
        }
        if (mode == Mode::Playing) {
            mode = Mode::Paused;
            atEnd = std::exchange(playedOut, false);
        } else if (mode == Mode::Paused) {
            resume();
        }
        timer = false;
    }

    // A device without an output opens one; with no server to open it on,
    // the play gets stuck. One resumed at its end ends at once.
    void resume()
    {
        if (!outputOpen) {
            if (serverDown) {
                mode = Mode::Playing;
                stuckPending = true;
                return;
            }
            outputOpen = true;
        }
        if (atEnd) {
            end();
            awaitEnd = true;
        } else {
            mode = Mode::Playing;
        }
    }

    // No server to play on: the entry pauses where it was, with one box,
    // and its play's notification fails (which moves nothing on).
    void stuck()
    {
        stuckPending = false;
        if (mode != Mode::Playing)
            return;
        mode = Mode::Paused;
        errors.push_back({kNoServer, false});
        endPending = true;
    }

    // The output goes away under the playing entry: it goes on where it was
    // on a new one, or gets stuck while no server runs.
    void lose()
    {
        outputOpen = !serverDown;
        if (serverDown)
            stuck();
    }

    void tick()
    {
        if (mode == Mode::Stopped && atEnd)
            next();
    }

    // The playing entry ends by itself.
    void end()
    {
        playedOut = false;
        mode = Mode::Stopped;
        atEnd = true;
        endPending = true;
    }

    // The notifications come in; only one that finds the device halted
    // without a Stop moves on.
    void deliver()
    {
        while (std::exchange(endPending, false))
            if (mode == Mode::Stopped && !userStopped)
                next();
    }
};

// --- the real player -------------------------------------------------------

struct Rig {
    FormHarness h;
    std::vector<File> files;
    bool holding = false;
    std::vector<TObject*> held;

    Rig()
    {
        for (int i = 0; i < 6; ++i) {
            const double level = 0.15 + 0.1 * i;
            files.push_back({fixtures::writeWav(h.dir.path("level" + std::to_string(i) + ".wav"),
                                                {.sampleRate = kRate, .channels = 1, .frames = kEntryFrames,
                                                 .frequency = kRate / 4.0, .amplitude = level}),
                             level});
        }
        files.push_back({fixtures::writeBytes(h.dir.path("damaged.wav"), "RIFF...."), 0});
        files.push_back({h.dir.path("missing.mp3"), 0});
        files.push_back({fixtures::writeFlacWithGarbledAudio(h.dir.path("garbled.flac"), {.sampleRate = kRate, .channels = 1}), 0});
        h.output->speedup = kSpeedup;
        h.output->record = true;
        h.output->stall = true;
        h.form->Timer1->setInterval(3600 * 1000);
        h.form->MediaPlayer1->OnNotify = [this](TObject* s) {
            if (holding)
                held.push_back(s);
            else
                h.form->NotifyProc(s);
        };
    }

    TForm1& form() { return *h.form; }

    void press(QAbstractButton* b) { testing_support::press(b); }

    // Adds through the dialog: picks `path`, or cancels when it is empty.
    // Returns the text of a message box shown instead of the dialog.
    QString add(const QString& path)
    {
        auto message = std::make_shared<QString>();
        QTimer::singleShot(0, [path, message] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
                if (path.isEmpty()) {
                    dialog->reject();
                } else {
                    dialog->selectFile(path);
                    QMetaObject::invokeMethod(dialog, "accept");
                }
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                *message = box->text();
                box->accept();
            } else if (modal) {
                modal->close();
            }
        });
        press(form().Button1);
        return *message;
    }

    void tick() { dispatchEvent(form().Timer1->OnTimer, form().Timer1); }

    // Lets the playing entry end and waits until the component has seen
    // it; its notifications are held back.
    bool end()
    {
        holding = true;
        h.output->stall = false;
        h.output->finish = true;
        const bool ended = waitFor([&] { return form().MediaPlayer1->Mode() != M::mpPlaying; }, 5000);
        h.output->stall = true;
        return ended;
    }

    // Makes the playing entry's output go away and waits until the component
    // has tried to go on on a new one; its notifications are held back. The
    // output clears `lose` before it reports the loss, and only the report
    // gives the component a job to wait for: wait for the report itself.
    bool lose()
    {
        holding = true;
        const int before = h.output->lost;
        h.output->lose = true;
        const bool taken = waitFor([&] { return h.output->lost > before; }, 5000);
        const bool done = taken && form().MediaPlayer1->waitForOutput(std::chrono::milliseconds(5000));
        QCoreApplication::sendPostedEvents();
        return done;
    }

    // Lets the playing entry sound to its last frame and returns as soon as
    // the output has reported it, before the component has taken the report.
    bool playOut()
    {
        const int before = h.output->drained;
        h.output->stall = false;
        h.output->finish = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool drained = true;
        while (h.output->drained == before && drained) {
            drained = std::chrono::steady_clock::now() < deadline;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        h.output->stall = true;
        return drained;
    }

    void release()
    {
        holding = false;
        for (TObject* s : std::exchange(held, {}))
            dispatchEvent([this](TObject* sender) { form().NotifyProc(sender); }, s);
    }

    // Handles what the step left in the queue; with `drainedBefore` set, first
    // waits for an end that the step started.
    bool settle(int drainedBefore = -1)
    {
        bool ended = true;
        if (drainedBefore >= 0) {
            h.output->stall = false;
            ended = waitFor([&] { return h.output->drained > drainedBefore; }, 5000);
            h.output->stall = true;
        }
        // What the output does posts events whose handlers give it more to do.
        for (int i = 0; i < 3; ++i) {
            ended = form().MediaPlayer1->waitForOutput(std::chrono::milliseconds(5000)) && ended;
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        ended = form().MediaPlayer1->waitForOutput(std::chrono::milliseconds(5000)) && ended;
        return ended;
    }
};

// What the null output plays from now on, let go for about `ms` of the
// output's time (at least `minSamples`, waiting at most two seconds).
std::vector<float> listen(NullOutput::Control& output, int ms, size_t minSamples)
{
    output.takeRendered();
    output.stall = false;
    std::vector<float> heard;
    const auto start = std::chrono::steady_clock::now();
    const auto span = std::chrono::microseconds(ms * 1000 / kSpeedup);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::microseconds(250));
        const std::vector<float> more = output.takeRendered();
        heard.insert(heard.end(), more.begin(), more.end());
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if ((elapsed >= span && heard.size() >= minSamples) || elapsed > std::chrono::seconds(2)) {
            output.stall = true;
            return heard;
        }
    }
}

const char* modeName(Mode m)
{
    switch (m) {
    case Mode::NoDevice: return "no device";
    case Mode::Stopped: return "stopped";
    case Mode::Playing: return "playing";
    case Mode::Paused: return "paused";
    }
    return "?";
}

M::TMPModes componentMode(Mode m)
{
    switch (m) {
    case Mode::NoDevice: return M::mpNotReady;
    case Mode::Stopped: return M::mpStopped;
    case Mode::Playing: return M::mpPlaying;
    case Mode::Paused: return M::mpPaused;
    }
    return M::mpNotReady;
}

// Compares the player with the model; returns what differs, empty when nothing.
std::string compare(Rig& rig, const Model& m)
{
    std::ostringstream out;
    TForm1& f = rig.form();
    auto differ = [&](const char* what, auto real, auto expected) {
        if (real != expected)
            out << what << " is " << real << ", expected " << expected << "; ";
    };
    differ("TrackCount", PlayerState.TrackCount, m.count());
    differ("ListBox1 items", f.ListBox1->count(), m.count());
    differ("CurrentIndex", PlayerState.CurrentIndex, m.current);
    differ("UserStopped", PlayerState.UserStopped, m.userStopped);
    differ("Timer1 enabled", f.Timer1->enabled(), m.timer);
    differ("RandomOrder", PlayerState.RandomOrder, m.random);
    differ("RepeatTrack", PlayerState.RepeatTrack, m.repeat);
    differ("CheckBox1", f.CheckBox1->isChecked(), m.random);
    differ("CheckBox2", f.CheckBox2->isChecked(), m.repeat);
    for (TButton* b : {f.Button3, f.Button4, f.Button5, f.Button6})
        differ(qPrintable(b->text() + " enabled"), b->isEnabled(), m.count() > 0);
    const QMetaEnum modes = QMetaEnum::fromType<M::TMPModes>();
    differ("mode", std::string(modes.valueToKey(f.MediaPlayer1->Mode())),
           std::string(modes.valueToKey(componentMode(m.mode))));
    differ("outputs open", rig.h.output->live.load(), m.outputOpen ? 1 : 0);
    if (m.mode != Mode::NoDevice)
        differ("FileName", f.MediaPlayer1->FileName().toStdString(), m.file(m.openFile).path);
    if (playOrder(int(m.order.size())) != m.order)
        out << "PlayOrder changed; ";
    for (int i = 0; i < m.count(); ++i) {
        differ("TrackPaths entry", PlayerState.TrackPaths[size_t(i)].toStdString(), m.file(m.entries[size_t(i)]).path);
        if (i == m.count() - 1 && f.ListBox1->count() == m.count())
            differ("last list item", f.ListBox1->item(i)->text().toStdString(),
                   QString::fromStdString(m.file(m.entries[size_t(i)]).path).section('/', -1).toStdString());
    }
    const std::vector<std::string>& errors = rig.h.errors;
    if (errors.size() != m.errors.size()) {
        out << errors.size() << " errors shown, expected " << m.errors.size();
        if (!errors.empty())
            out << " (last: \"" << errors.back() << "\")";
        out << "; ";
    } else {
        for (size_t i = 0; i < errors.size(); ++i) {
            const Expected& e = m.errors[i];
            const bool ok = e.exact ? errors[i] == e.text : errors[i].find(e.text) != std::string::npos;
            if (!ok)
                out << "error \"" << errors[i] << "\", expected " << (e.exact ? "" : "one naming ") << "\""
                    << e.text << "\"; ";
        }
    }
    if (m.mode == Mode::Playing && f.MediaPlayer1->Position() >= f.MediaPlayer1->Length())
        out << "playing at the end; ";
    if (!out.str().empty())
        return out.str();

    // Which file sounds: the peak of what plays now is its level.
    if (m.mode == Mode::Playing) {
        const std::vector<float> heard = listen(*rig.h.output, 20, 20);
        float peak = 0;
        for (float s : heard)
            peak = std::max(peak, std::fabs(s));
        const double level = m.file(m.openFile).level;
        if (heard.empty())
            out << "silent while playing " << m.file(m.openFile).path;
        else if (std::fabs(peak - level) > kLevelTolerance)
            out << "sound at level " << peak << ", expected " << level << " (" << m.file(m.openFile).path << ")";
    } else {
        const std::vector<float> heard = listen(*rig.h.output, 30, 0);
        if (!heard.empty())
            out << heard.size() << " samples sound while " << modeName(m.mode);
    }
    return out.str();
}

// --- the sequence ----------------------------------------------------------

enum class Act { Add, Play, Pause, Stop, Next, Random, Repeat, Tick, End, Lose, Server };
const char* const kActNames[] = {"Add", "Play", "Pause", "Stop", "Next", "Random", "Repeat", "Tick", "End", "Lose", "Server"};

struct Profile {
    uint32_t seed;
    int steps;
    int addWeight;   // how often the user adds, out of about a hundred
};

void PrintTo(const Profile& p, std::ostream* os)
{
    *os << "seed" << p.seed;
}

class ModelTest : public ::testing::TestWithParam<Profile> {};

TEST_P(ModelTest, PlayerFollowsTheModel)
{
    const Profile profile = GetParam();
    Rig rig;
    RandSeed(profile.seed);
    std::mt19937 rng(profile.seed);
    auto chance = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };

    Model m;
    m.files = &rig.files;
    std::vector<std::string> trail;

    // What the user does, in the window and in the model.
    auto user = [&](Act act) {
        TForm1& f = rig.form();
        switch (act) {
        case Act::Add: {
            const int pick = chance(25);
            const int file = pick < 18 ? pick % 6 : pick < 24 ? 6 + (pick - 18) / 2 : -1;   // -1: cancel
            const QString message = rig.add(file < 0 ? QString() : QString::fromStdString(rig.files[size_t(file)].path));
            if (m.count() == MaxTracks) {
                trail.back() += "(full)";
                if (message != f.playlistFullMessage())
                    ADD_FAILURE() << "a full playlist showed \"" << message.toStdString() << "\"";
                return;
            }
            trail.back() += file < 0 ? "(cancel)" : "(" + std::to_string(file) + ")";
            if (file >= 0) {
                m.entries.push_back(file);
                if (m.random)
                    m.order = playOrder(m.count());
            }
            return;
        }
        case Act::Play:
            rig.press(f.Button3);
            if (m.count() > 0)
                m.play();
            return;
        case Act::Pause:
            rig.press(f.Button4);
            if (m.count() > 0)
                m.pause();
            return;
        case Act::Stop:
            rig.press(f.Button5);
            if (m.count() > 0)
                m.stop();
            return;
        case Act::Next:
            rig.press(f.Button6);
            if (m.count() > 0)
                m.next();
            return;
        case Act::Random:
            rig.press(f.CheckBox1);
            m.random = !m.random;
            if (m.random)
                m.order = playOrder(m.count());
            return;
        case Act::Repeat:
            rig.press(f.CheckBox2);
            m.repeat = !m.repeat;
            return;
        case Act::Tick:
            rig.tick();
            m.tick();
            return;
        default:
            return;
        }
    };

    // Weights out of about a hundred; a sound server that is down comes back soon.
    auto weight = [&](Act act) {
        switch (act) {
        case Act::Add: return profile.addWeight;
        case Act::Play: return 14;
        case Act::Pause: return 12;
        case Act::Stop: return 10;
        case Act::Next: return 14;
        case Act::Random: return 6;
        case Act::Repeat: return 6;
        case Act::Tick: return m.timer ? 6 : 0;
        case Act::End: return m.mode == Mode::Playing ? 16 : 0;
        case Act::Lose: return m.mode == Mode::Playing ? 3 : 0;
        case Act::Server: return m.serverDown ? 25 : 2;
        }
        return 0;
    };
    // `inner`: the user's actions only (no Add when `noDialog`).
    auto draw = [&](bool inner, bool noDialog) {
        std::vector<std::pair<Act, int>> weights;
        int total = 0;
        for (int a = 0; a <= int(Act::Server); ++a) {
            const Act act = Act(a);
            int w = weight(act);
            if ((inner && act >= Act::End) || (noDialog && act == Act::Add))
                w = 0;
            weights.emplace_back(act, w);
            total += w;
        }
        int r = chance(total);
        for (auto [act, w] : weights) {
            if (r < w)
                return act;
            r -= w;
        }
        return Act::Play;
    };

    for (int step = 0; step < profile.steps; ++step) {
        const Act act = draw(false, false);
        trail.push_back(kActNames[int(act)]);
        const int drainedBefore = rig.h.output->drained;

        if (act == Act::End && chance(3) == 0) {
            // The user acts as the last frame sounds, before the component
            // has taken the output's report.
            ASSERT_TRUE(rig.playOut()) << "seed " << profile.seed << " step " << step << ": the entry did not end";
            m.playedOut = true;
            const Act inner = draw(true, true);
            trail.back() += "-" + std::string(kActNames[int(inner)]);
            user(inner);
            if (m.playedOut) {
                m.playedOut = false;
                if (m.mode == Mode::Playing)
                    m.end();
            }
        } else if (act == Act::End || act == Act::Lose) {
            if (act == Act::Lose) {
                ASSERT_TRUE(rig.lose()) << "seed " << profile.seed << " step " << step << ": the loss was not taken";
                m.lose();
            } else {
                ASSERT_TRUE(rig.end()) << "seed " << profile.seed << " step " << step << ": the entry did not end";
                m.end();
            }
            // The user acts after the component has seen the end but before
            // the window has.
            if (chance(2) == 0) {
                const Act inner = draw(true, false);
                trail.back() += "+" + std::string(kActNames[int(inner)]);
                user(inner);
            }
            rig.release();
        } else if (act == Act::Server) {
            m.serverDown = !m.serverDown;
            rig.h.output->failOpen = m.serverDown;
            trail.back() += m.serverDown ? "(down)" : "(up)";
        } else {
            user(act);
        }
        const bool settled = rig.settle(std::exchange(m.awaitEnd, false) ? drainedBefore : -1);
        ASSERT_TRUE(settled) << "seed " << profile.seed << " step " << step << ": an entry resumed at its end did not end";
        // An end's Next may start a play that gets stuck in its turn.
        do {
            if (m.stuckPending)
                m.stuck();
            m.deliver();
        } while (m.stuckPending);

        if (m.random && m.count() > 0) {
            ASSERT_TRUE(isPermutation(m.order)) << "seed " << profile.seed << " step " << step;
        }
        const std::string diff = compare(rig, m);
        if (!diff.empty()) {
            std::ostringstream steps;
            for (size_t i = 0; i < trail.size(); ++i)
                steps << (i ? " " : "") << i << ":" << trail[i];
            FAIL() << "seed " << profile.seed << ", step " << step << " (" << trail.back() << "): " << diff
                   << "\nmodel: entries " << m.count() << ", current " << m.current << ", mode " << modeName(m.mode)
                   << ", random " << m.random << ", repeat " << m.repeat << "\nactions: " << steps.str();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest,
                         ::testing::Values(Profile{1, 800, 5}, Profile{2, 800, 5}, Profile{3, 800, 5},
                                           Profile{4, 800, 5}, Profile{5, 800, 3},
                                           // adds often enough to fill the playlist
                                           Profile{6, 1000, 30}),
                         [](const auto& info) { return std::to_string(info.param.seed); });

}
