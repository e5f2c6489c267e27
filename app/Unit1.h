#pragma once
// The main window. Its controls, their stored settings and every text it shows
// come from Unit1.ui. The handlers are split by concern: Unit1.cpp (the
// bindings, activation, exit), Unit1Playlist.cpp (adding, the two options),
// Unit1Transport.cpp (Play, Pause, Stop, Next) and Unit1EndDetection.cpp (the
// end of an entry). The playlist's rules live in playlist/, free of the window.

#include "platform/media/core/TMediaPlayer.h"
#include "platform/widgets/Forms.h"
#include "platform/widgets/StdCtrls.h"
#include "platform/widgets/ExtCtrls.h"
#include "platform/widgets/Dialogs.h"
#include "ui_Unit1.h"

#include <QTimer>

class UserPresence;

class TForm1 : public TForm, private Ui_TForm1 {
    Q_OBJECT
    // Texts of the stored layout that belong to no control; the layout sets
    // them while the window is built.
    Q_PROPERTY(QString OpenDialog1Filter READ openDialog1Filter WRITE setOpenDialog1Filter)
    Q_PROPERTY(QString PlaylistFullMessage READ playlistFullMessage WRITE setPlaylistFullMessage)
public:
    explicit TForm1(QWidget* parent = nullptr);

    // Controls, in creation order. MediaPlayer1 to Button6 are made by the
    // stored layout (Ui_TForm1); the two non-visual components here.
    using Ui_TForm1::MediaPlayer1;
    using Ui_TForm1::GroupBox1;
    using Ui_TForm1::Button1;
    using Ui_TForm1::Button2;
    using Ui_TForm1::CheckBox1;
    using Ui_TForm1::CheckBox2;
    using Ui_TForm1::ListBox1;
    TOpenDialog* OpenDialog1;
    using Ui_TForm1::Button3;
    using Ui_TForm1::Button4;
    using Ui_TForm1::Button5;
    using Ui_TForm1::Button6;
    TTimer* Timer1;

    void FormActivate(TObject* Sender);
    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);
    void CheckBox1Click(TObject* Sender);
    void CheckBox2Click(TObject* Sender);
    void Button3Click(TObject* Sender);
    void Button4Click(TObject* Sender);
    void Button5Click(TObject* Sender);
    void Button6Click(TObject* Sender);
    void Timer1Timer(TObject* Sender);
    void NotifyProc(TObject* Sender);

    // The one way into the playlist, for the dialog and every other way in
    // (the command line, a drop, the desktop's media controls): adds the
    // full paths in order, each as the dialog's choice would be added; a
    // folder adds the files directly inside it that the dialog offers, in
    // natural order of their names. The first path that finds the playlist
    // full shows the limit's message once and ends the add. Returns how
    // many were added.
    int addFiles(const QStringList& paths);

    // The filter OpenDialog1 offers, as the dialog component reads it.
    QString openDialog1Filter() const { return m_openDialog1Filter; }
    // What adding to a full playlist says.
    QString playlistFullMessage() const { return m_playlistFullMessage; }

private:
    void prepareFirstPlay();
    static constexpr int kMediaLoadPollMs = 50;
    UserPresence* m_presence = nullptr;
    QTimer m_mediaLoadWait;   // one look again at a time, until the media module has loaded
    void setOpenDialog1Filter(const QString& filter) { m_openDialog1Filter = filter; }
    void setPlaylistFullMessage(const QString& message) { m_playlistFullMessage = message; }

    QString m_openDialog1Filter;
    QString m_playlistFullMessage;
};

extern TForm1* Form1;
