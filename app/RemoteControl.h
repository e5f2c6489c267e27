#pragma once
// What the desktop's media controls (MPRIS, the keyboard's media keys) ask of
// the window. Each does what the user's click on the matching control does:
// nothing while that control is disabled, and an error shows its box. The
// click is posted, so that a caller waiting for an answer (a D-Bus client)
// gets it at once even while an error box is up. UI thread only.

class TForm1;

namespace remote {

void play(TForm1& form);
void pause(TForm1& form);
// Pause's action while playing or paused, Play's otherwise.
void playPause(TForm1& form);
void stop(TForm1& form);
void next(TForm1& form);
// Toggles "Koristi slucajni izbor" / "Ponavljaj" when it is not yet `on`.
void setShuffle(TForm1& form, bool on);
void setRepeat(TForm1& form, bool on);

} // namespace remote
