#pragma once
// The media component: opens one audio file at a time and plays it through an
// AudioOutput, reporting its mode, position and length in milliseconds.
//
// UI thread only (the threads beneath it: AudioOutput.h). No command waits
// on the sound server: each one sets the mode and position it leaves at once
// and returns within a few milliseconds, while the output's command thread
// carries it out. Opening reads the file at once, so file errors raise from
// Open(); what the sound server does is reported later. A play that cannot
// start or go on because of the sound server (none runs, it does not answer,
// it has no output device or refuses the stream) pauses where it was heard,
// ends its notification as a failure and shows one box that names the cause
// and what to do; the play that lost its server first waits up to
// kDefaultServerWait for one to come back (one that does costs nothing: the
// play goes on from the frame last heard). Only a format the output cannot
// play is the file's own fault: that play ends, as failed.
//
// Notifications: setNotify() leaves a request pending until the next command
// that consults it (open, close, play, pause, resume, stop, seek), which
// consumes it. Play and resume ask for a completion notification unless a
// false request is pending; the other commands ask only when a true request
// is pending; an open that first closes a device lets that close consume the
// request. Every notification asked for raises OnNotify exactly once, later,
// as a queued event on the UI thread, with NotifyValue() telling how the
// command ended. Mode(), Position() and Length() never consult the request.

#include "platform/media/format/AudioOutput.h"
#include "platform/widgets/Events.h"
#include <QFlags>
#include <QString>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>

class MediaDevice;
class OutputThread;

class TMediaPlayer : public QWidget {
    Q_OBJECT
    Q_PROPERTY(TMPDeviceTypes DeviceType READ DeviceType WRITE setDeviceType)
    Q_PROPERTY(bool AutoOpen READ AutoOpen WRITE setAutoOpen)
    Q_PROPERTY(bool AutoRewind READ AutoRewind WRITE setAutoRewind)
    Q_PROPERTY(bool AutoEnable READ AutoEnable WRITE setAutoEnable)
    Q_PROPERTY(TButtonSet EnabledButtons READ EnabledButtons WRITE setEnabledButtons)
    Q_PROPERTY(TButtonSet VisibleButtons READ VisibleButtons WRITE setVisibleButtons)

public:
    enum TMPModes { mpNotReady, mpStopped, mpPlaying, mpRecording, mpSeeking, mpPaused, mpOpen };
    Q_ENUM(TMPModes)
    enum TMPNotifyValues { nvSuccessful, nvSuperseded, nvAborted, nvFailure };
    Q_ENUM(TMPNotifyValues)
    enum TMPDeviceTypes { dtAutoSelect, dtAVIVideo, dtCDAudio, dtDAT, dtDigitalVideo, dtMMMovie,
                          dtOther, dtOverlay, dtScanner, dtSequencer, dtVCR, dtVideodisc, dtWaveAudio };
    Q_ENUM(TMPDeviceTypes)
    enum TMPBtnType { btPlay = 0x1, btPause = 0x2, btStop = 0x4, btNext = 0x8, btPrev = 0x10,
                      btStep = 0x20, btBack = 0x40, btRecord = 0x80, btEject = 0x100 };
    Q_DECLARE_FLAGS(TButtonSet, TMPBtnType)
    Q_FLAG(TButtonSet)

    explicit TMediaPlayer(QWidget* parent = nullptr);
    // Stops and closes any open device so that sound stops, waiting at most
    // a fraction of a second whatever the sound server does.
    ~TMediaPlayer() override;

    // Names the file that the next Open() uses; nothing else.
    void setFileName(const QString& name) { m_fileName = name; }
    QString FileName() const { return m_fileName; }

    // Closes the open device, if any (a failed close is ignored), then opens
    // FileName: afterwards the mode is stopped at 0. Throws for a file that
    // cannot be played.
    void Open();
    void Close();
    // Plays from the current position and returns at once; rewinds first
    // when at the end. Throws "No MCI device open" without a device.
    void Play();
    // Pauses when playing, resumes when paused, else nothing.
    void Pause();
    void Stop();
    // Seeks to `ms`, waiting; playback stops.
    void setPosition(int64_t ms);

    TMPModes Mode() const;
    int64_t Position() const;
    // While the length is unknown (a file that does not tell it, until a play
    // has decoded to its end; a long MP3 while its frames are being counted
    // in the background, which ends without a notification) Length() is as
    // long as can be told, so that the position never reaches it.
    int64_t Length() const;
    // Whether Length() is the real length; false without a device.
    bool lengthKnown() const;

    void setNotify(bool request) { m_notifyRequest = request; }
    TMPNotifyValues NotifyValue() const { return m_notifyValue; }
    TNotifyEvent OnNotify;

    // Stored settings. Only the defaults are implemented: the device is
    // always chosen from the file, nothing opens by itself and the built-in
    // button bar is never shown.
    TMPDeviceTypes DeviceType() const { return m_deviceType; }
    void setDeviceType(TMPDeviceTypes t) { m_deviceType = t; }
    bool AutoOpen() const { return m_autoOpen; }
    void setAutoOpen(bool on) { m_autoOpen = on; }
    bool AutoRewind() const { return m_autoRewind; }
    void setAutoRewind(bool on) { m_autoRewind = on; }
    bool AutoEnable() const { return m_autoEnable; }
    void setAutoEnable(bool on) { m_autoEnable = on; }
    TButtonSet EnabledButtons() const { return m_enabledButtons; }
    void setEnabledButtons(TButtonSet s) { m_enabledButtons = s; }
    TButtonSet VisibleButtons() const { return m_visibleButtons; }
    void setVisibleButtons(TButtonSet s) { m_visibleButtons = s; }

    // Whether the user may be about to give a command (AudioOutput.h). Kept,
    // and passed on to the output through its command thread, in order with
    // the commands before and after it; an output made later gets the last
    // one. Until the first, the output keeps its own default.
    void setInteractive(bool interactive);

    // The user is at the window and a first Play may come: makes the output
    // now, if it is not made yet (with the last hint), and has it get ready
    // for its first open (AudioOutput::prepare), so that the first Play is
    // heard as soon as any later one. Nothing while a file is open. May wait,
    // as Open does, for the media backend to be loaded.
    void prepareOutput();

    // Where sound goes; the PulseAudio output unless a test says otherwise.
    // The component makes one output at its first open and keeps it, so that
    // an entry that ended by itself runs on into the next without a gap; a
    // new factory takes effect at the next open.
    void setOutputFactory(OutputFactory factory);
    // How long a play waits for the sound server it lost to come back
    // before it gives up (tests shorten it); takes effect at the next open.
    static constexpr std::chrono::milliseconds kDefaultServerWait{2000};
    void setServerWait(std::chrono::milliseconds wait) { m_serverWait = wait; }
    // Waits, at most `timeout`, until the output has carried out every command
    // given so far; true when it has. For tests that look at the output: the
    // window never calls it.
    bool waitForOutput(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

private:
    enum class Ask { IfRequested, UnlessRefused };
    bool consumeRequest(Ask ask);
    void postNotify(TMPNotifyValues value);
    void abortPlayNotify();
    void requireDevice() const;
    void ensureOutput();
    void closeDevice(bool askNotify);
    void startPlaying(bool askNotify);
    bool isCurrentPlay(uint64_t command) const;
    void onDeviceEnded(uint64_t command, bool failed);
    void onDeviceStuck(uint64_t command, OutputFault fault, const QString& text);

    // Lets the output's threads post to the component as long as it lives.
    struct Mailbox;

    QString m_fileName;
    QString m_openName;                     // the file the device has open
    OutputFactory m_outputFactory;
    std::chrono::milliseconds m_serverWait;
    std::shared_ptr<Mailbox> m_mailbox;
    std::unique_ptr<OutputThread> m_output; // outlives every device
    bool m_newFactory = false;              // m_output is to be made anew at the next open
    std::optional<bool> m_interactive;      // the last setInteractive(), if any
    std::shared_ptr<MediaDevice> m_device;
    TMPModes m_mode = mpNotReady;
    std::optional<bool> m_notifyRequest;
    TMPNotifyValues m_notifyValue = nvSuccessful;
    bool m_playNotifyOutstanding = false;   // a play/resume waits to report completion

    TMPDeviceTypes m_deviceType = dtAutoSelect;
    bool m_autoOpen = false;
    bool m_autoRewind = true;
    bool m_autoEnable = true;
    TButtonSet m_enabledButtons = TButtonSet(btPlay | btPause | btStop | btNext | btPrev | btStep | btBack | btRecord | btEject);
    TButtonSet m_visibleButtons = m_enabledButtons;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(TMediaPlayer::TButtonSet)
