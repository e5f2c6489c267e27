// Adding files and the two play options.

#include "app/RecentFolder.h"
#include "app/Unit1.h"
#include "platform/widgets/FileNames.h"
#include "playlist/PlayerState.h"

void TForm1::Button1Click(TObject* /*Sender*/)
{
    if (playlistFull(PlayerState)) {
        ShowMessage(playlistFullMessage());
        return;
    }
    if (!OpenDialog1->Execute())
        return;
    addFiles({OpenDialog1->FileName()});
}

int TForm1::addFiles(const QStringList& given)
{
    // A folder stands for the files in it that the dialog would offer.
    QStringList paths;
    for (const QString& path : given) {
        if (!isFolder(path)) {
            paths.append(path);
            continue;
        }
        for (const QString& file : filesInFolder(path))
            if (OpenDialog1->offers(fileNamePart(file)))
                paths.append(file);
    }
    int added = 0;
    for (const QString& path : paths) {
        if (playlistFull(PlayerState)) {
            ShowMessage(playlistFullMessage());
            break;
        }
        addTrack(PlayerState, path);
        ListBox1->addItem(fileNamePart(path));
        Button3->setEnabled(true);
        Button4->setEnabled(true);
        Button5->setEnabled(true);
        Button6->setEnabled(true);
        // The dialog opens next where this file lies, in this run and the next.
        OpenDialog1->setFileName(path);
        ++added;
    }
    if (added > 0) {
        rememberFolderOf(paths[added - 1]);
        prepareFirstPlay();
    }
    return added;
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
