// Adding files and the two play options.

#include "app/Unit1.h"
#include "playlist/PlayerState.h"

void TForm1::Button1Click(TObject* /*Sender*/)
{
    if (playlistFull(PlayerState)) {
        ShowMessage(playlistFullMessage());
        return;
    }
    if (!OpenDialog1->Execute())
        return;
    const QString path = OpenDialog1->FileName();
    addTrack(PlayerState, path);
    ListBox1->addItem(fileNamePart(path));
    Button3->setEnabled(true);
    Button4->setEnabled(true);
    Button5->setEnabled(true);
    Button6->setEnabled(true);
}

void TForm1::CheckBox1Click(TObject* /*Sender*/)
{
    PlayerState.RandomOrder = CheckBox1->isChecked();
    if (PlayerState.RandomOrder)
        BuildPlayOrder();
}

void TForm1::CheckBox2Click(TObject* /*Sender*/)
{
    PlayerState.RepeatTrack = CheckBox2->isChecked();
}
