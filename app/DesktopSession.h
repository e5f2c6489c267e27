#pragma once
// The player as the desktop knows it, wired in one place: its identity (the
// desktop entry's id for the window and the icon), the keyboard's media keys
// while the window has the focus, files dropped on the playlist, the MPRIS
// object on the session bus, and the service through which a second launch
// hands its files to the instance already running. UI thread only.

#include <QIcon>
#include <QObject>
#include <QStringList>

class MprisPlayer;
class TForm1;

class DesktopSession : public QObject {
    Q_OBJECT
public:
    // The desktop entry's id, which is also the window's class, the icon's
    // name and the bus name of the running instance.
    static constexpr char kAppId[] = "org.plejer.Plejer";
    // The media types the desktop entry claims.
    static QStringList mimeTypes();
    // The window's icon: the entry's icon at the sizes of kIconSizes.
    static constexpr int kIconSizes[] = {16, 32, 48, 64, 128};
    static QIcon windowIcon();

    // Before the application object exists: the window's class and app id.
    static void setIdentity();
    // Gives the files (full paths) to the Plejer already running on the
    // session bus; false when none runs or it did not take them.
    static bool handToRunningInstance(const QStringList& files);

    // Attaches to the window (its class, the media keys, drops); the window
    // must outlive this object.
    explicit DesktopSession(TForm1& form);
    ~DesktopSession() override;

    // Puts the player on the session bus: the instance's name, through which
    // a second launch hands its files over, and the MPRIS object. Its round
    // trips to the bus are nothing the window's first paint needs. Once.
    void publish();

    // The name the MPRIS object got on the bus, empty without a bus or
    // before publish().
    QString mprisName() const { return m_mprisName; }

private:
    TForm1& m_form;
    MprisPlayer* m_player = nullptr;
    bool m_published = false;
    QString m_mprisName;
    QStringList m_objects;
    QStringList m_names;
};
