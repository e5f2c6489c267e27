/*
 * Stores one folder in the user's settings and picks the dialog's starting folder from it. The
 * stored folder is checked when read, so one deleted since falls through to the music folder, then
 * home.
 */
#include "app/RecentFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

constexpr auto kKey = "dialog/folder";

QSettings settings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("plejer"), QStringLiteral("plejer"));
}

bool isFolder(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

} // namespace

QString dialogStartFolder()
{
    const QString last = settings().value(kKey).toString();
    if (isFolder(last))
        return last;
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (isFolder(music))
        return music;
    return QDir::homePath();
}

void rememberFolderOf(const QString& file)
{
    const QString folder = QFileInfo(file).absolutePath();
    QSettings s = settings();
    // Adding many files from one folder writes the setting just once.
    if (s.value(kKey).toString() != folder)
        s.setValue(kKey, folder);
}
