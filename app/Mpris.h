#pragma once
// The player on the session bus as MPRIS 2 describes it: one adaptor per
// interface on one object at /org/mpris/MediaPlayer2. Properties are read
// from the window's real state when asked. Whatever changes them is an
// event's doing, so once events have been handled PropertiesChanged goes out
// for every property that differs from what was last announced; the steps
// inside one command (Next stops, opens and plays) are not announced one by
// one. The one exception, a length that the media component learns on a
// thread of its own, is looked for every kLengthPollMs while the open file's
// length is unknown; until then Metadata has no mpris:length. Methods act as
// the matching control's click (app/RemoteControl.h). UI thread only.

#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

class TForm1;

// org.mpris.MediaPlayer2
class MprisRoot : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)
public:
    MprisRoot(QObject* object, TForm1& form);

    QString identity() const;
    QString desktopEntry() const;
    bool canQuit() const { return true; }
    bool canRaise() const { return true; }
    bool hasTrackList() const { return false; }
    QStringList supportedUriSchemes() const;
    QStringList supportedMimeTypes() const;

public slots:
    // Shows the window and brings it to the front.
    void Raise();
    // What "Izadji" does.
    void Quit();

private:
    TForm1& m_form;
};

// org.mpris.MediaPlayer2.Player
class MprisPlayer : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(QString LoopStatus READ loopStatus WRITE setLoopStatus)
    Q_PROPERTY(bool Shuffle READ shuffle WRITE setShuffle)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Rate READ rate)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(double Volume READ volume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(bool CanGoNext READ canControlPlayback)
    Q_PROPERTY(bool CanGoPrevious READ canGoPrevious)
    Q_PROPERTY(bool CanPlay READ canControlPlayback)
    Q_PROPERTY(bool CanPause READ canControlPlayback)
    Q_PROPERTY(bool CanSeek READ canSeek)
    Q_PROPERTY(bool CanControl READ canControl)
public:
    MprisPlayer(QObject* object, TForm1& form);

    QString playbackStatus() const;
    QString loopStatus() const;
    void setLoopStatus(const QString& status);
    bool shuffle() const;
    void setShuffle(bool on);
    QVariantMap metadata() const;
    double rate() const { return 1.0; }
    double volume() const { return 1.0; }
    qlonglong position() const;
    // The transport buttons are enabled (from the first add on).
    bool canControlPlayback() const;
    bool canGoPrevious() const { return false; }
    bool canSeek() const { return false; }
    bool canControl() const { return true; }

    // Sends PropertiesChanged for what differs from the last announcement.
    void announceChanges();

protected:
    // Sees every event of the application and has the comparison run once
    // they have been handled.
    bool eventFilter(QObject* watched, QEvent* event) override;

public slots:
    void Play();
    void Pause();
    void PlayPause();
    void Stop();
    void Next();
    // Plays no earlier entry and seeks nowhere: CanGoPrevious and CanSeek
    // are false, and such calls have no effect.
    void Previous() {}
    void Seek(qlonglong /*offset*/) {}
    void SetPosition(const QDBusObjectPath& /*trackId*/, qlonglong /*position*/) {}
    // Adds a local file (a file:// URI) through the window's add path.
    void OpenUri(const QString& uri);

private:
    // The entry the media component plays or has last opened, or -1.
    int currentEntry() const;
    QVariantMap announced() const;

    static constexpr int kLengthPollMs = 250;

    TForm1& m_form;
    mutable int m_entry = -1;
    QVariantMap m_announced;
    QTimer m_announce;
    QTimer m_lengthPoll;
};
