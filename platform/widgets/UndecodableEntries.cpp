/*
 * Adds rows to a file system model for names that Qt cannot decode. The first request for a
 * folder's rows makes a Folder and starts a thread that reads the directory; its result is queued
 * back to the application's thread, where listed() stores it and refresh() announces the rows.
 * Added rows follow the source's own, and their indexes carry the Folder's address, by which
 * isAdded() tells them apart. Every override must sort out added indexes before passing one to the
 * base class. Source changes lead to a queued refreshAll().
 */
#include "platform/widgets/UndecodableEntries.h"

#include "platform/widgets/FileNames.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPointer>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

struct UndecodableEntries::Entry {
    QString name;   // as Qt decodes the bytes
    bool folder = false;
    qint64 size = 0;
    QDateTime modified;
};

// Its address is the internal pointer of the added indexes, so it must not move while it is in
// use; the map therefore holds it by unique_ptr. `shown` points into `entries`, so changing
// `entries` calls for computing `shown` anew.
struct UndecodableEntries::Folder {
    QString path;
    // Follows the folder's row as the source changes, and becomes invalid when that row is removed
    // or the source is reset.
    QPersistentModelIndex sourceParent;
    bool listing = false;
    std::vector<Entry> entries;     // all of them, once listed
    QList<const Entry*> shown;      // the rows after the source's, in order
};

namespace {

// The names in `folder` that are not UTF-8, with what a listing shows of
// them. Runs off the window's thread: any call here may block.
std::vector<std::tuple<QString, bool, qint64, qint64>> readUndecodable(const QByteArray& folder)
{
    std::vector<std::tuple<QString, bool, qint64, qint64>> found;
    DIR* dir = ::opendir(folder.constData());
    if (!dir)
        return found;
    while (const dirent* e = ::readdir(dir)) {
        const QByteArray raw(e->d_name);
        // Valid UTF-8 survives decoding and encoding unchanged. A lone Latin-1 byte E9 decodes to
        // U+FFFD, which encodes as EF BF BD; the bytes differ, so the name is kept.
        if (raw == "." || raw == ".." || fileNameBytes(QFile::decodeName(raw)) == raw)
            continue;
        struct stat st = {};
        // The first call follows symbolic links, so a link to a folder counts as a folder. A
        // dangling link fails there and is described by its own data; an entry that fails both is
        // left out.
        if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 && ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        found.emplace_back(QFile::decodeName(raw), S_ISDIR(st.st_mode), qint64(st.st_size), qint64(st.st_mtime));
    }
    ::closedir(dir);
    return found;
}

// Choosing an added entry the ways a user chooses a file.
class ChooseFilter : public QObject {
public:
    ChooseFilter(UndecodableEntries* model, QFileDialog* dialog, QAbstractItemView* view)
        : QObject(view), m_model(model), m_dialog(dialog), m_view(view)
    {
    }

    // Installed on both the view and its viewport, because key presses go to the view and mouse
    // events to the viewport. Whatever does not concern an added row passes on untouched.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        QModelIndex index;
        if (event->type() == QEvent::MouseButtonDblClick && watched == m_view->viewport())
            index = m_view->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        else if (event->type() == QEvent::KeyPress && watched == m_view) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter)
                index = m_view->currentIndex();
        }
        if (!index.isValid() || !m_model->isAdded(index))
            return false;
        // Added folders are not enabled: choosing one does nothing, but the event is still
        // consumed below.
        if (m_model->flags(index) & Qt::ItemIsEnabled) {
            if (auto* edit = m_dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                edit->setText(index.siblingAtColumn(0).data().toString());
            // accept() is protected in QFileDialog but public in QDialog. Being virtual, the call
            // through the base still runs the file dialog's version, so the name must be in the
            // field first.
            static_cast<QDialog*>(m_dialog)->accept();   // QFileDialog takes the typed name
        }
        return true;
    }

private:
    UndecodableEntries* m_model;
    QFileDialog* m_dialog;
    QAbstractItemView* m_view;
};

} // namespace

UndecodableEntries::UndecodableEntries(QIcon fileIcon, QIcon folderIcon, QObject* parent)
    : QIdentityProxyModel(parent), m_fileIcon(std::move(fileIcon)), m_folderIcon(std::move(folderIcon))
{
}

// Defined here, where Folder is a complete type, as the unique_ptrs in the map need for deleting
// it.
UndecodableEntries::~UndecodableEntries() = default;

void UndecodableEntries::setSourceModel(QAbstractItemModel* source)
{
    if (sourceModel())
        disconnect(sourceModel(), nullptr, this, nullptr);
    // The folders hold indexes of the old source, so they go before the new one is set. A listing
    // still under way then finds no folder of its path in listed(), unless the new source has
    // asked for that path.
    m_folders.clear();
    QIdentityProxyModel::setSourceModel(source);
    if (!source)
        return;
    // The reset itself makes the views drop their rows, so the added ones are forgotten without
    // signals of their own.
    connect(source, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        for (auto& [path, folder] : m_folders)
            folder->shown.clear();
    });
    // Qt's rows change when its listing comes in or a name filter changes;
    // the added rows follow once the source's change is complete.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(source, signal, this, &UndecodableEntries::refreshAll, Qt::QueuedConnection);
    connect(source, &QAbstractItemModel::layoutChanged, this, &UndecodableEntries::refreshAll, Qt::QueuedConnection);
    connect(source, &QAbstractItemModel::modelReset, this, &UndecodableEntries::refreshAll, Qt::QueuedConnection);
}

// Has to follow setProxyModel() because giving a view a model also gives it a new selection model,
// and the connection below is made to the current one.
void UndecodableEntries::attachTo(QFileDialog* dialog)
{
    for (const char* name : {"listView", "treeView"}) {
        auto* view = dialog->findChild<QAbstractItemView*>(QString::fromLatin1(name));
        if (!view)
            continue;
        auto* filter = new ChooseFilter(this, dialog, view);
        view->installEventFilter(filter);
        view->viewport()->installEventFilter(filter);
        // Qt fills the name field only from its own rows. Only the user selects
        // an added row (Qt's completion selects its own), so this never
        // overwrites a name being typed.
        if (QItemSelectionModel* selection = view->selectionModel()) {
            connect(selection, &QItemSelectionModel::selectionChanged, view, [this, dialog, selection] {
                auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                if (!edit)
                    return;
                // selectedRows() gives indexes of column 0, so data() below is the name. With
                // several rows selected the field is left as it is.
                const QModelIndexList rows = selection->selectedRows();
                if (rows.size() == 1 && isAdded(rows.first()) && (flags(rows.first()) & Qt::ItemIsEnabled))
                    edit->setText(rows.first().data().toString());
            });
        }
    }
}

bool UndecodableEntries::isAdded(const QModelIndex& index) const
{
    // Indexes of the source's rows carry the source's own internal pointers. The pointer is
    // therefore only compared with the known folders, and callers cast it to Folder only after
    // this returned true.
    if (!index.isValid() || index.model() != this)
        return false;
    for (const auto& [path, folder] : m_folders) {
        if (folder.get() == index.internalPointer())
            return true;
    }
    return false;
}

// Finds or makes the record of a source folder. Although const, the first call for a path adds to
// m_folders and starts a listing; that call returns a Folder without rows, which come later
// through listed(). Null when the source is no QFileSystemModel or the index is not a folder.
UndecodableEntries::Folder* UndecodableEntries::folderFor(const QModelIndex& sourceParent) const
{
    auto* model = qobject_cast<QFileSystemModel*>(sourceModel());
    if (!model || !sourceParent.isValid() || !model->isDir(sourceParent))
        return nullptr;
    const QString path = model->filePath(sourceParent);
    std::unique_ptr<Folder>& slot = m_folders[path];
    if (!slot) {
        slot = std::make_unique<Folder>();
        slot->path = path;
        slot->sourceParent = sourceParent;
        list(slot.get());
    } else if (!slot->sourceParent.isValid()) {
        // The folder's row went away and the path is back under a new index. The entries read
        // earlier are kept; no second listing is started.
        slot->sourceParent = sourceParent;
    }
    return slot.get();
}

UndecodableEntries::Folder* UndecodableEntries::folderOf(const QModelIndex& proxyParent) const
{
    // The invalid root and the added rows have no added children.
    if (!proxyParent.isValid() || isAdded(proxyParent))
        return nullptr;
    return folderFor(mapToSource(proxyParent));
}

void UndecodableEntries::list(Folder* folder) const
{
    folder->listing = true;
    QPointer<UndecodableEntries> self(const_cast<UndecodableEntries*>(this));
    const QString path = folder->path;
    // The thread gets copies only: the path and its bytes, encoded before it starts. `self` is
    // merely carried along there and looked at in the queued call, which runs on qApp's thread,
    // where it reads null if the proxy has been destroyed meanwhile.
    std::thread([self, path, bytes = QFile::encodeName(path)] {
        auto found = readUndecodable(bytes);
        QMetaObject::invokeMethod(qApp, [self, path, found = std::move(found)] {
            if (!self)
                return;
            std::vector<Entry> entries;
            for (const auto& [name, folder, size, modified] : found)
                entries.push_back({name, folder, size, QDateTime::fromSecsSinceEpoch(modified)});
            self->listed(path, std::move(entries));
        }, Qt::QueuedConnection);
    }).detach();
}

void UndecodableEntries::listed(const QString& path, std::vector<Entry> entries)
{
    // Looked up by path rather than by a kept pointer, since setSourceModel() may have cleared the
    // folders while the thread was reading.
    const auto it = m_folders.find(path);
    if (it == m_folders.end())
        return;
    Folder* folder = it->second.get();
    folder->listing = false;
    folder->entries = std::move(entries);
    refresh(folder);
}

// Applies the source's own settings to the added entries: dot names need QDir::Hidden, and files
// must match a name filter if there are any. With the filter "*.txt", "a.png" is dropped while a
// folder "a" stays. The order is that of the directory reading.
QList<const UndecodableEntries::Entry*> UndecodableEntries::shownEntries(const Folder& folder) const
{
    QList<const Entry*> shown;
    auto* model = qobject_cast<QFileSystemModel*>(sourceModel());
    if (!model)
        return shown;
    const QStringList patterns = model->nameFilters();
    const bool hidden = model->filter() & QDir::Hidden;
    for (const Entry& e : folder.entries) {
        if (!hidden && e.name.startsWith(QLatin1Char('.')))
            continue;
        if (!e.folder && !patterns.isEmpty() && !QDir::match(patterns, e.name))
            continue;
        shown.append(&e);
    }
    return shown;
}

void UndecodableEntries::refresh(Folder* folder)
{
    if (!folder->sourceParent.isValid()) {
        folder->shown.clear();   // its row is gone, and with it the added ones
        return;
    }
    const QList<const Entry*> shown = shownEntries(*folder);
    // Both lists point into the same entries, so equal pointers mean the same rows, and the views
    // need not be told anything.
    if (shown == folder->shown)
        return;
    const QModelIndex parent = mapFromSource(folder->sourceParent);
    // Added rows start right after the source's. With 5 source rows, 2 shown and 3 to show, rows 5
    // to 6 are removed and then 5 to 7 inserted. `shown` changes between each begin and end call,
    // so that rowCount() agrees with what was announced.
    const int first = sourceModel()->rowCount(folder->sourceParent);
    if (!folder->shown.isEmpty()) {
        beginRemoveRows(parent, first, first + int(folder->shown.size()) - 1);
        folder->shown.clear();
        endRemoveRows();
    }
    if (!shown.isEmpty()) {
        beginInsertRows(parent, first, first + int(shown.size()) - 1);
        folder->shown = shown;
        endInsertRows();
    }
}

void UndecodableEntries::refreshAll()
{
    // Views may ask for rows while this runs and so add folders to the map; inserting into a
    // std::map leaves the loop's iterator valid.
    for (auto& [path, folder] : m_folders)
        refresh(folder.get());
}

int UndecodableEntries::rowCount(const QModelIndex& parent) const
{
    if (isAdded(parent))
        return 0;
    const int own = QIdentityProxyModel::rowCount(parent);
    // Asking for a folder's count is enough to start its listing. Only column 0 has children, as
    // is usual in Qt's item models.
    const Folder* folder = parent.isValid() && parent.column() == 0 ? folderOf(parent) : nullptr;
    return folder ? own + int(folder->shown.size()) : own;
}

QModelIndex UndecodableEntries::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column < 0 || column >= columnCount(parent) || isAdded(parent))
        return {};
    const int own = QIdentityProxyModel::rowCount(parent);
    if (row < own)
        return QIdentityProxyModel::index(row, column, parent);
    Folder* folder = parent.isValid() ? folderOf(parent) : nullptr;
    // With 5 source rows and 2 added, row 6 is the added entry 1, and row 7 gives an invalid
    // index.
    if (!folder || row - own >= folder->shown.size())
        return {};
    // The index carries the folder, not the entry: parent() needs the folder, and the row number
    // is enough to find the entry.
    return createIndex(row, column, folder);
}

QModelIndex UndecodableEntries::parent(const QModelIndex& child) const
{
    if (isAdded(child))
        return mapFromSource(static_cast<Folder*>(child.internalPointer())->sourceParent);
    return QIdentityProxyModel::parent(child);
}

QModelIndex UndecodableEntries::sibling(int row, int column, const QModelIndex& idx) const
{
    // Goes through this class's parent() and index(), so a step from a source row to an added one,
    // or back, works.
    return idx.isValid() ? index(row, column, parent(idx)) : QModelIndex();
}

bool UndecodableEntries::hasChildren(const QModelIndex& parent) const
{
    // Added rows are leaves, folders included. For other rows the source answers, and no listing
    // is started here.
    return !isAdded(parent) && QIdentityProxyModel::hasChildren(parent);
}

QModelIndex UndecodableEntries::mapToSource(const QModelIndex& proxyIndex) const
{
    // An added row has no counterpart in the source. The base class would hand the Folder's
    // address to the source as if it were the source's own pointer.
    return isAdded(proxyIndex) ? QModelIndex() : QIdentityProxyModel::mapToSource(proxyIndex);
}

QModelIndex UndecodableEntries::mapFromSource(const QModelIndex& sourceIndex) const
{
    return QIdentityProxyModel::mapFromSource(sourceIndex);
}

Qt::ItemFlags UndecodableEntries::flags(const QModelIndex& index) const
{
    if (!isAdded(index))
        return QIdentityProxyModel::flags(index);
    const auto* folder = static_cast<Folder*>(index.internalPointer());
    // Position among the added rows. An index can be out of step while a queued refresh is
    // pending: if the source grew from 5 to 6 rows, row 5 gives -1, hence the range check.
    const int k = index.row() - sourceModel()->rowCount(folder->sourceParent);
    // A folder Qt cannot name cannot be opened through it either.
    if (k < 0 || k >= folder->shown.size() || folder->shown[k]->folder)
        return Qt::ItemNeverHasChildren;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

QVariant UndecodableEntries::data(const QModelIndex& index, int role) const
{
    if (!isAdded(index))
        return QIdentityProxyModel::data(index, role);
    const auto* folder = static_cast<Folder*>(index.internalPointer());
    const int k = index.row() - sourceModel()->rowCount(folder->sourceParent);
    if (k < 0 || k >= folder->shown.size())
        return {};
    const Entry& e = *folder->shown[k];
    // Columns are those of QFileSystemModel: name, size, type and modification time. Roles not
    // handled here give an empty value.
    switch (index.column()) {
    case 0:
        switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
        case QFileSystemModel::FileNameRole:
            return e.name;
        case Qt::DecorationRole:
            return e.folder ? m_folderIcon : m_fileIcon;
        case QFileSystemModel::FilePathRole:
            // Holds the lossy name, so it must go through fileSystemPath() before the file can be
            // opened.
            return folder->path + QLatin1Char('/') + e.name;
        }
        break;
    case 1:
        if (role == Qt::DisplayRole && !e.folder)
            return QLocale().formattedDataSize(e.size);
        if (role == Qt::TextAlignmentRole)
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        break;
    case 2:
        if (role == Qt::DisplayRole) {
            if (e.folder)
                return QFileDialog::tr("Folder");
            // Only the part after the last dot counts: "a.tar.gz" shows as "gz File". The texts
            // are looked up as QFileDialog's, so they use its translations.
            const QString suffix = QFileInfo(e.name).suffix();
            return suffix.isEmpty() ? QFileDialog::tr("File") : QFileDialog::tr("%1 File").arg(suffix);
        }
        break;
    case 3:
        if (role == Qt::DisplayRole)
            return QLocale().toString(e.modified, QLocale::ShortFormat);
        break;
    }
    return {};
}
