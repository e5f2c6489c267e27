// Play, Pause, Stop and Next. Commands run one another through the buttons'
// click action, on the same thread, before the caller goes on; a media error
// ends the handler where it is raised and whatever it did before stays done.

#include "app/Unit1.h"
#include "playlist/PlayerState.h"

void TForm1::Button3Click(TObject* /*Sender*/)
{
    if (PlayerState.CurrentIndex == -1)
        Button6->Click();
    MediaPlayer1->Play();
    PlayerState.UserStopped = false;
    Timer1->setEnabled(true);
}

void TForm1::Button4Click(TObject* /*Sender*/)
{
    MediaPlayer1->Pause();
    Timer1->setEnabled(false);
}

void TForm1::Button5Click(TObject* /*Sender*/)
{
    MediaPlayer1->Stop();
    MediaPlayer1->setPosition(0);
    PlayerState.UserStopped = true;
    Timer1->setEnabled(false);
}

void TForm1::Button6Click(TObject* /*Sender*/)
{
    Timer1->setEnabled(false);
    advanceIndex(PlayerState);
    if (MediaPlayer1->Mode() == TMediaPlayer::mpPlaying)
        Button5->Click();
    MediaPlayer1->setFileName(currentTrackPath(PlayerState));
    if (MediaPlayer1->Mode() != TMediaPlayer::mpOpen)
        MediaPlayer1->Open();
    Button3->Click();
}
