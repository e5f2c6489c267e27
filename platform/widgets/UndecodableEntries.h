#pragma once
// The file dialog's list with the entries Qt leaves out: Qt's directory
// listing skips every name that is not valid UTF-8, so old collections with
// Latin-1 names show empty folders. This proxy over the dialog's
// QFileSystemModel appends such entries after Qt's own rows of each folder,
// named as Qt decodes them (U+FFFD for the bytes that are no text); their
// paths come back through the dialog in that lossy form, which
// fileSystemPath() maps to the real entry.
//
// The folder is listed on a thread of its own, so that a stalled mount
// cannot hold the window; the entries appear when the listing is done.

#include <QIcon>
#include <QIdentityProxyModel>
#include <QPersistentModelIndex>

#include <map>
#include <memory>

class QFileDialog;

class UndecodableEntries : public QIdentityProxyModel {
public:
    UndecodableEntries(QIcon fileIcon, QIcon folderIcon, QObject* parent = nullptr);
    ~UndecodableEntries() override;

    // Makes a click, a double click or Return on an added entry choose it as
    // on any file (Qt's dialog knows nothing of these rows). Call after
    // QFileDialog::setProxyModel(this).
    void attachTo(QFileDialog* dialog);

    // True for the rows this proxy adds.
    bool isAdded(const QModelIndex& index) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    QModelIndex sibling(int row, int column, const QModelIndex& idx) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex mapToSource(const QModelIndex& proxyIndex) const override;
    QModelIndex mapFromSource(const QModelIndex& sourceIndex) const override;
    void setSourceModel(QAbstractItemModel* source) override;

private:
    struct Entry;
    struct Folder;

    Folder* folderOf(const QModelIndex& proxyIndex) const;
    Folder* folderFor(const QModelIndex& sourceParent) const;
    void list(Folder* folder) const;
    void listed(const QString& path, std::vector<Entry> entries);
    // Brings the rows shown for `folder` in line with its entries and the
    // current name filters.
    void refresh(Folder* folder);
    void refreshAll();
    QList<const Entry*> shownEntries(const Folder& folder) const;

    QIcon m_fileIcon, m_folderIcon;
    mutable std::map<QString, std::unique_ptr<Folder>> m_folders;   // by the folder's path
    std::shared_ptr<bool> m_alive;
};
