#pragma once
// The sound setups the tests of the real audio path run on, and one private
// server of whichever kind a setup needs:
//   PulseAudio                    the PulseAudio output on PulseAudio
//   PipeWireNative[512|2048]      PipeWire's native output on PipeWire
//   PipeWireNativeSwitching       the same, with the player's interactive hint
//                                 flipping while it plays, so that the graph's
//                                 block size goes between 512 and 2048 frames
//   PipeWirePulse[512|2048]       the PulseAudio output through pipewire-pulse
// where 512 and 2048 force the graph to blocks of that many frames
// (clock.force-quantum) and the others leave the block size to the player.
// Recordings are made on the server's own clock
// (parec on PulseAudio, pw-record on PipeWire), 48 kHz stereo float.
//
// Constructing a TestSound starts its server (see PulseServer.h and
// PipeWireServer.h) and points this process's clients at it, PLEJER_OUTPUT
// included, so that the player's own choice takes the setup's output.

#include "platform/media/format/AudioOutput.h"
#include <gtest/gtest.h>
#include "tests/support/PipeWireServer.h"
#include "tests/support/PulseServer.h"
#include "tests/support/Sanitizers.h"

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace testing_support {

struct SoundSetup {
    enum Server { PulseAudio, PipeWire } server = PulseAudio;
    enum Output { Pulse, Native } output = Pulse;
    int quantum = 0;   // PipeWire: 0 leaves the block size to the player
    bool switching = false;   // the test flips the player's hint (TMediaPlayer::setInteractive)

    std::string name() const;
};
inline std::ostream& operator<<(std::ostream& out, const SoundSetup& s) { return out << s.name(); }

inline const SoundSetup kPulseAudio{SoundSetup::PulseAudio, SoundSetup::Pulse, 0};
inline const SoundSetup kPipeWireNative{SoundSetup::PipeWire, SoundSetup::Native, 0};
inline const SoundSetup kPipeWireNative512{SoundSetup::PipeWire, SoundSetup::Native, 512};
inline const SoundSetup kPipeWireNative2048{SoundSetup::PipeWire, SoundSetup::Native, 2048};
inline const SoundSetup kPipeWireNativeSwitching{SoundSetup::PipeWire, SoundSetup::Native, 0, true};
inline const SoundSetup kPipeWirePulse{SoundSetup::PipeWire, SoundSetup::Pulse, 0};
inline const SoundSetup kPipeWirePulse512{SoundSetup::PipeWire, SoundSetup::Pulse, 512};
inline const SoundSetup kPipeWirePulse2048{SoundSetup::PipeWire, SoundSetup::Pulse, 2048};

// Why a test that hears every block leaves this setup out, or "" when it
// need not: under the sanitizers the native output's data thread misses
// blocks, as converting a new entry's first frames takes longer than a block.
inline std::string missesBlocksHere(const SoundSetup& s)
{
    return kSanitized && s.output == SoundSetup::Native
        ? "under the sanitizers the output's data thread misses blocks (converting a new entry's first frames "
          "takes longer than a block)"
        : "";
}

// Every setup, PulseAudio first.
std::vector<SoundSetup> allSoundSetups();
// A test's name for a setup (for INSTANTIATE_TEST_SUITE_P).
inline std::string setupName(const ::testing::TestParamInfo<SoundSetup>& info) { return info.param.name(); }

// The sink going away, on each server and output: before the first Play, or
// while an entry plays.
struct SinkLoss {
    SoundSetup setup;
    bool midPlay;
};
inline const auto kSinkLosses = ::testing::Values(
    SinkLoss{kPulseAudio, false}, SinkLoss{kPulseAudio, true}, SinkLoss{kPipeWireNative, false},
    SinkLoss{kPipeWireNative, true}, SinkLoss{kPipeWirePulse, false}, SinkLoss{kPipeWirePulse, true});
inline std::string sinkLossName(const ::testing::TestParamInfo<SinkLoss>& info)
{
    return info.param.setup.name() + (info.param.midPlay ? "_SinkGoesMidPlay" : "_NoSinkBeforePlay");
}

class TestSound {
public:
    explicit TestSound(const SoundSetup& setup);
    ~TestSound();
    TestSound(const TestSound&) = delete;
    TestSound& operator=(const TestSound&) = delete;

    const SoundSetup& setup() const { return m_setup; }
    bool installed() const;
    bool available() const;
    std::string failure() const;

    // Environment entries that send a child (the built player) to this
    // server and output.
    std::vector<std::string> clientEnv() const;
    // The setup's output, for a media component in this process.
    OutputFactory outputFactory() const;
    // PulseAudio's socket, or pipewire-pulse's.
    std::string pulseServerString() const;
    // How many frames a recording may lag behind what was played, beyond the
    // server's own buffering: a PipeWire graph hands its recorder whole
    // blocks, up to 2048 frames.
    int recordingBlockFrames() const { return m_pipewire ? 2048 : 0; }

    // The server "crashes" (SIGKILL), and starts again on the same sockets.
    void kill();
    bool restart();
    // From when on a player's stream may have played since the last
    // restart: on PipeWire, when WirePlumber began to link streams; on
    // PulseAudio, when the restart began.
    std::chrono::steady_clock::time_point playableSince() const;
    // The server hangs (SIGSTOP to every process of it: PulseAudio, or
    // pipewire, wireplumber and pipewire-pulse), and goes on (SIGCONT).
    void hang();
    void goOn();
    // The server loses its only sink ("null"), and with it every output
    // device: on PipeWire pipewire-pulse's stand-in sink ("Dummy Output", as
    // PulseAudio's module-always-sink makes) goes first. True once no sink
    // is left.
    bool removeSinks();

    class Recorder {
    public:
        // Where a recording taps the sound: the sink's monitor, or what the
        // sink puts out (a pipe sink on PulseAudio, made the default before
        // the player's streams; the graph itself on PipeWire, as always).
        enum class Tap { Monitor, SinkOutput };
        explicit Recorder(TestSound& sound, Tap tap = Tap::Monitor);
        explicit Recorder(PulseServer& server);
        bool running() const;
        long long framesSoFar() const;
        std::vector<float> samplesFrom(long long frame) const;
        std::vector<float> stop();

    private:
        std::unique_ptr<testing_support::SinkRecording> m_recording;
    };

private:
    SoundSetup m_setup;
    std::chrono::steady_clock::time_point m_restartBegan;
    std::unique_ptr<PulseServer> m_pulse;
    std::unique_ptr<PipeWireServer> m_pipewire;
};

}
