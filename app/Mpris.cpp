#include "app/Mpris.h"

#include "app/DesktopSession.h"
#include "app/RemoteControl.h"
#include "app/Unit1.h"
#include "platform/widgets/FileNames.h"
#include "playlist/PlayerState.h"

#include <QDBusConnection>
#include <QCoreApplication>
#include <QDBusMessage>
#include <QTimer>
#include <QUrl>

namespace {

constexpr auto kObjectPath = "/org/mpris/MediaPlayer2";
constexpr auto kPlayerInterface = "org.mpris.MediaPlayer2.Player";

// The properties whose changes are announced; Position is read when asked,
// as the interface says.
const char* const kAnnounced[] = {"PlaybackStatus", "LoopStatus", "Shuffle", "Metadata",
                                  "CanGoNext", "CanPlay", "CanPause"};

} // namespace

MprisRoot::MprisRoot(QObject* object, TForm1& form) : QDBusAbstractAdaptor(object), m_form(form) {}

QString MprisRoot::identity() const
{
    return QStringLiteral("Plejer");
}

QString MprisRoot::desktopEntry() const
{
    return QString::fromLatin1(DesktopSession::kAppId);
}

QStringList MprisRoot::supportedUriSchemes() const
{
    return {QStringLiteral("file")};
}

QStringList MprisRoot::supportedMimeTypes() const
{
    return DesktopSession::mimeTypes();
}

void MprisRoot::Raise()
{
    m_form.showNormal();
    m_form.raise();
    m_form.activateWindow();
}

void MprisRoot::Quit()
{
    // Posted so that the caller gets its reply before the program starts to exit. The click runs
    // the same handler as the user's.
    QTimer::singleShot(0, &m_form, [form = &m_form] { form->Button2->click(); });
}

MprisPlayer::MprisPlayer(QObject* object, TForm1& form) : QDBusAbstractAdaptor(object), m_form(form)
{
    m_announced = announced();
    m_announce.setSingleShot(true);
    m_announce.setInterval(0);
    connect(&m_announce, &QTimer::timeout, this, &MprisPlayer::announceChanges);
    m_lengthPoll.setSingleShot(true);
    m_lengthPoll.setInterval(kLengthPollMs);
    connect(&m_lengthPoll, &QTimer::timeout, this, &MprisPlayer::announceChanges);
    qApp->installEventFilter(this);
}

bool MprisPlayer::eventFilter(QObject* watched, QEvent* event)
{
    // The comparison's own timers are no change; anything else may be.
    if (watched != &m_announce && watched != &m_lengthPoll && !m_announce.isActive())
        m_announce.start();
    return QDBusAbstractAdaptor::eventFilter(watched, event);
}

QString MprisPlayer::playbackStatus() const
{
    switch (m_form.MediaPlayer1->Mode()) {
    case TMediaPlayer::mpPlaying:
        return QStringLiteral("Playing");
    case TMediaPlayer::mpPaused:
        return QStringLiteral("Paused");
    default:
        return QStringLiteral("Stopped");
    }
}

// The playlist always wraps, so without "Ponavljaj" it loops as a whole.
QString MprisPlayer::loopStatus() const
{
    return m_form.CheckBox2->isChecked() ? QStringLiteral("Track") : QStringLiteral("Playlist");
}

void MprisPlayer::setLoopStatus(const QString& status)
{
    // Any status but "Track" clears the check box. A client that sets "None" therefore reads back
    // "Playlist".
    remote::setRepeat(m_form, status == u"Track");
}

bool MprisPlayer::shuffle() const
{
    return m_form.CheckBox1->isChecked();
}

void MprisPlayer::setShuffle(bool on)
{
    // The click is posted, so a read straight after this call can still give the old value.
    remote::setShuffle(m_form, on);
}

int MprisPlayer::currentEntry() const
{
    // CurrentIndex is a position in the playing order, which equals the entry only when the order
    // is not random. With CurrentIndex 2 and a PlayOrder beginning 4, 0, 3, the entry is 3.
    const int32_t index = PlayerState.CurrentIndex;
    if (index < 0 || index >= PlayerState.TrackCount)
        return -1;
    const int entry = PlayerState.RandomOrder ? PlayerState.PlayOrder[size_t(index)] : index;
    // Switching the order on or off moves the position's entry but not what
    // plays: that changes only when the next entry's file is named.
    if (m_entry < 0 || PlayerState.TrackPaths[size_t(entry)] == m_form.MediaPlayer1->FileName())
        m_entry = entry;
    return m_entry;
}

QVariantMap MprisPlayer::metadata() const
{
    const int entry = currentEntry();
    if (entry < 0)
        return {{QStringLiteral("mpris:trackid"),
                 QVariant::fromValue(QDBusObjectPath("/org/mpris/MediaPlayer2/TrackList/NoTrack"))}};
    QVariantMap m;
    m.insert(QStringLiteral("mpris:trackid"),
             QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/plejer/Plejer/entry/%1").arg(entry))));
    if (QListWidgetItem* item = m_form.ListBox1->item(entry))
        m.insert(QStringLiteral("xesam:title"), item->text());
    m.insert(QStringLiteral("xesam:url"),
             localFileUrl(PlayerState.TrackPaths[size_t(entry)]).toString(QUrl::FullyEncoded));
    TMediaPlayer* media = m_form.MediaPlayer1;
    if (media->lengthKnown() && media->FileName() == PlayerState.TrackPaths[size_t(entry)])
        m.insert(QStringLiteral("mpris:length"), qlonglong(media->Length()) * 1000);
    return m;
}

qlonglong MprisPlayer::position() const
{
    TMediaPlayer* media = m_form.MediaPlayer1;
    return media->Mode() == TMediaPlayer::mpNotReady ? 0 : qlonglong(media->Position()) * 1000;
}

bool MprisPlayer::canControlPlayback() const
{
    return m_form.Button3->isEnabled();
}

void MprisPlayer::Play()
{
    remote::play(m_form);
}

void MprisPlayer::Pause()
{
    remote::pause(m_form);
}

void MprisPlayer::PlayPause()
{
    remote::playPause(m_form);
}

void MprisPlayer::Stop()
{
    remote::stop(m_form);
}

void MprisPlayer::Next()
{
    remote::next(m_form);
}

void MprisPlayer::OpenUri(const QString& uri)
{
    const QString path = localFilePath(QUrl(uri));
    if (path.isEmpty())
        return;
    QTimer::singleShot(0, &m_form, [form = &m_form, path] { form->addFiles({path}); });
}

// Object paths compare as their text.
QVariantMap MprisPlayer::announced() const
{
    QVariantMap now;
    for (const char* name : kAnnounced) {
        // Reads through the declared properties by name, so each entry in kAnnounced must match a
        // Q_PROPERTY of this class.
        QVariant value = property(name);
        if (qstrcmp(name, "Metadata") == 0) {
            QVariantMap m = value.toMap();
            m[QStringLiteral("mpris:trackid")] = m.value(QStringLiteral("mpris:trackid")).value<QDBusObjectPath>().path();
            value = m;
        }
        now.insert(QString::fromLatin1(name), value);
    }
    return now;
}

void MprisPlayer::announceChanges()
{
    const QVariantMap now = announced();
    TMediaPlayer* media = m_form.MediaPlayer1;
    if (media->Mode() != TMediaPlayer::mpNotReady && !media->lengthKnown() && !m_lengthPoll.isActive())
        m_lengthPoll.start();
    if (now == m_announced)
        return;
    QVariantMap changed;
    for (auto it = now.cbegin(); it != now.cend(); ++it)
        if (m_announced.value(it.key()) != it.value())
            changed.insert(it.key(), property(it.key().toLatin1().constData()));
    m_announced = now;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kObjectPath),
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    signal << QString::fromLatin1(kPlayerInterface) << changed << QStringList();
    QDBusConnection::sessionBus().send(signal);
}
