// Whether the user may be about to use the window: activation and the
// pointer turn it on at once, and it goes off only after the grace period
// with neither (a short one here). The offscreen platform does not change
// the application's state, so activation is not tested here.

#include "platform/widgets/UserPresence.h"
#include "tests/support/QtTestApp.h"

#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QEvent>
#include <QWidget>

#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto kGrace = 50ms;

struct Watched {
    QWidget window;
    std::vector<bool> told;
    UserPresence presence{&window, [this](bool present) { told.push_back(present); }, kGrace};

    void enter() { QEnterEvent e({}, {}, {}); QCoreApplication::sendEvent(&window, &e); }
    void leave() { QEvent e(QEvent::Leave); QCoreApplication::sendEvent(&window, &e); }
    bool becomesAbsent() { return testing_support::waitFor([&] { return !presence.present(); }, 3000); }
};

TEST(UserPresence, ThePointerTurnsItOnAtOnceAndItGoesOffAfterTheGraceWithNeither)
{
    testing_support::app();
    Watched w;
    ASSERT_EQ(w.told, std::vector<bool>{true}) << "a new window is about to be used";
    // Neither since it was made: off after the grace.
    ASSERT_TRUE(w.becomesAbsent());
    EXPECT_EQ(w.told, (std::vector<bool>{true, false}));

    // The pointer, in and out: on at once, off after the grace.
    for (int round = 0; round < 2; ++round) {
        w.told.clear();
        w.enter();
        EXPECT_EQ(w.told, std::vector<bool>{true});
        w.leave();
        EXPECT_TRUE(w.presence.present()) << "off before the grace";
        ASSERT_TRUE(w.becomesAbsent());
        EXPECT_EQ(w.told, (std::vector<bool>{true, false}));
    }
    // Back within the grace: nothing changes.
    w.told.clear();
    w.enter();
    w.leave();
    w.enter();
    testing_support::pump(int(kGrace.count()) * 4);
    EXPECT_TRUE(w.presence.present());
    EXPECT_EQ(w.told, std::vector<bool>{true});
}

} // namespace
