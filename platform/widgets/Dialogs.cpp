#include "platform/widgets/Dialogs.h"

#include "platform/widgets/FileNames.h"
#include "platform/widgets/Forms.h"
#include "platform/widgets/UndecodableEntries.h"

#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QPixmapCache>
#include <QStyle>

#include <algorithm>
#include <malloc.h>

namespace {

// Icons and type names for the dialog's list from what the listing already
// knows (the kind of entry and its name), never from a file's content: the
// default provider asks the MIME database, which opens and reads each
// listed file on the window's thread, and blocks for good on a FIFO, on
// /proc/kmsg or on a stalled mount.
class NameOnlyIconProvider : public QAbstractFileIconProvider {
public:
    NameOnlyIconProvider()
    {
        QStyle* style = QApplication::style();
        m_file = style->standardIcon(QStyle::SP_FileIcon);
        m_fileLink = style->standardIcon(QStyle::SP_FileLinkIcon);
        m_folder = style->standardIcon(QStyle::SP_DirIcon);
        m_folderLink = style->standardIcon(QStyle::SP_DirLinkIcon);
        m_drive = style->standardIcon(QStyle::SP_DriveHDIcon);
        m_computer = style->standardIcon(QStyle::SP_ComputerIcon);
        m_desktop = style->standardIcon(QStyle::SP_DesktopIcon);
        m_trash = style->standardIcon(QStyle::SP_TrashIcon);
        m_network = style->standardIcon(QStyle::SP_DriveNetIcon);
    }

    QIcon icon(IconType type) const override
    {
        switch (type) {
        case Computer:
            return m_computer;
        case Desktop:
            return m_desktop;
        case Trashcan:
            return m_trash;
        case Network:
            return m_network;
        case Drive:
            return m_drive;
        case Folder:
            return m_folder;
        case File:
            break;
        }
        return m_file;
    }

    QIcon icon(const QFileInfo& info) const override
    {
        if (info.isRoot())
            return m_drive;
        if (info.isDir())
            return info.isSymLink() ? m_folderLink : m_folder;
        return info.isSymLink() ? m_fileLink : m_file;
    }

    QString type(const QFileInfo& info) const override
    {
        if (info.isRoot())
            return QFileDialog::tr("Drive");
        if (info.isDir())
            return QFileDialog::tr("Folder");
        if (info.isFile()) {
            const QString suffix = info.suffix();
            return suffix.isEmpty() ? QFileDialog::tr("File") : QFileDialog::tr("%1 File").arg(suffix);
        }
        if (info.isSymLink())
            return QFileDialog::tr("Shortcut");
        return QFileDialog::tr("Unknown");
    }

private:
    QIcon m_file, m_fileLink, m_folder, m_folderLink, m_drive, m_computer, m_desktop, m_trash, m_network;
};

} // namespace

TOpenDialog::TOpenDialog(QObject* parent) : QObject(parent) {}

void TOpenDialog::setFilter(const QString& filter)
{
    m_filter = filter;
    m_nameFilters.clear();
    m_displayNames.clear();
    m_patterns.clear();
    const QStringList parts = filter.split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& p : patterns) {
            p = p.trimmed();
            m_patterns.append(QRegularExpression::fromWildcard(p, Qt::CaseInsensitive));
        }
        m_displayNames.append(parts[i]);
        m_nameFilters.append(parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')'));
    }
    m_filterIndex = 0;
}

bool TOpenDialog::offers(QStringView fileName) const
{
    return std::any_of(m_patterns.begin(), m_patterns.end(),
                       [&](const QRegularExpression& p) { return p.match(fileName).hasMatch(); });
}

bool TOpenDialog::Execute()
{
    const bool chosen = execDialog();
    // The dialog's model, caches and listing thread are gone now. What it
    // drew (its icons at each size) stays in Qt's pixmap cache, which is
    // refilled on demand; glibc keeps the freed heap mapped unless told to
    // give it back.
    QPixmapCache::clear();
    ::malloc_trim(0);
    return chosen;
}

bool TOpenDialog::execDialog()
{
    // The provider outlives the dialog, whose model refers to it.
    NameOnlyIconProvider icons;
    // Opened in the folder it is to show, so that no other folder is listed first.
    const QString start = qtFileName(m_fileName);
    const QString folder = start.isEmpty() ? qtFileName(m_initialDir) : QFileInfo(start).absolutePath();
    QFileDialog dialog(dialogOwner(), QString(), folder);
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails
                      | QFileDialog::DontUseCustomDirectoryIcons);
    dialog.setIconProvider(&icons);
    // Qt's listing leaves out the names that are not UTF-8; the dialog owns the proxy.
    auto* entries = new UndecodableEntries(icons.icon(QAbstractFileIconProvider::File),
                                           icons.icon(QAbstractFileIconProvider::Folder), &dialog);
    dialog.setProxyModel(entries);
    entries->attachTo(&dialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setWindowModality(Qt::ApplicationModal);
    if (!m_nameFilters.isEmpty()) {
        dialog.setNameFilters(m_nameFilters);
        dialog.selectNameFilter(m_nameFilters.value(m_filterIndex, m_nameFilters.first()));
    }
    if (!start.isEmpty())
        dialog.selectFile(start);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty() || files.first().isEmpty())
        return false;
    // Qt hands back names that are not UTF-8 with U+FFFD in them; the
    // folder's real entry is what gets opened.
    m_fileName = fileSystemPath(files.first());
    // With the details hidden, Qt reports the chosen filter either whole or
    // by its display name alone.
    const QString chosen = dialog.selectedNameFilter();
    for (qsizetype i = 0; i < m_nameFilters.size(); ++i) {
        if (m_nameFilters[i] == chosen || m_displayNames[i] == chosen)
            m_filterIndex = int(i);
    }
    return true;
}

QWidget* dialogOwner()
{
    if (QWidget* active = QApplication::activeWindow())
        return active;
    return Application ? Application->MainForm() : nullptr;
}

bool showBox(const QString& text, bool error)
{
    static bool showing = false;
    if (showing)
        return false;
    showing = true;
    struct Shown {
        ~Shown() { showing = false; }
    } shown;
    QMessageBox box(error ? QMessageBox::Critical : QMessageBox::Information, applicationTitle(), text,
                    QMessageBox::Ok, dialogOwner());
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return true;
}

void ShowMessage(const QString& text)
{
    showBox(text, false);
}
