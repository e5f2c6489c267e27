#pragma once
// Where the file dialog starts: the folder of the last file added, kept
// across runs in the user's settings; the first time the user's music folder
// where it exists, else the home folder.

#include <QString>

// The folder the dialog opens in when it has no file name of its own yet.
QString dialogStartFolder();
// Keeps the folder of `file` (a full path) for the next run.
void rememberFolderOf(const QString& file);
