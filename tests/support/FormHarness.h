#pragma once
// The main window built from its stored layout, playing into the null output,
// with exceptions recorded instead of shown, and a fresh PlayerState.

#include "app/Unit1.h"
#include "tests/support/NullOutput.h"
#include "playlist/PlayerState.h"
#include "tests/support/AudioFixtures.h"

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct FormHarness {
    FormHarness();
    ~FormHarness();

    // Adds a path through the add command, its dialog answered with the path;
    // false when the command refused it (its message is then in `messages`).
    bool add(const std::string& path);
    // Writes n short tones (100 ms, each its own pitch) and adds them.
    void addTones(int n, int64_t frames = 4410);
    // The entry number that the media component has open, or -1.
    int openEntry() const;

    fixtures::TempDir dir;
    std::shared_ptr<NullOutput::Control> output = std::make_shared<NullOutput::Control>();
    std::unique_ptr<TForm1> form;
    std::vector<std::string> errors;
    // Texts of the message boxes that add() closed.
    std::vector<std::string> messages;
};

}
