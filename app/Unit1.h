#pragma once
// The main window. Its controls and their stored settings come from Unit1.ui;
// the handlers are defined in the folders of the subsystems that own them:
// this folder (activation, exit), playlist/ (adding, options) and playback/
// (transport commands, end-of-entry detection).

#include "platform/media/TMediaPlayer.h"
#include "platform/widgets/Forms.h"
#include "platform/widgets/StdCtrls.h"
#include "platform/widgets/ExtCtrls.h"
#include "platform/widgets/Dialogs.h"
#include "ui_Unit1.h"

class TForm1 : public TForm, private Ui_TForm1 {
    Q_OBJECT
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
};

extern TForm1* Form1;
