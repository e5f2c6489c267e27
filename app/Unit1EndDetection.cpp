// The two detectors of the end of an entry. Either is enough; when both see
// the same end, whichever runs first starts the following entry and the other
// then finds it playing, so one end moves the playlist on by one position.

#include "app/Unit1.h"
#include "playlist/PlayerState.h"

// Every notification of the media component, whatever its outcome. Only a
// device that has come to a halt without the Stop command counts as an end.
void TForm1::NotifyProc(TObject* Sender)
{
    auto* player = static_cast<TMediaPlayer*>(Sender);
    if (player->Mode() == TMediaPlayer::mpStopped && !PlayerState.UserStopped)
        Button6->Click();
    player->setNotify(true);
}

// The once-a-second poll, enabled only between a Play and the next Pause,
// Stop or Next.
void TForm1::Timer1Timer(TObject* /*Sender*/)
{
    const int64_t position = MediaPlayer1->Position();
    if (position == MediaPlayer1->Length())
        Button6->Click();
}
