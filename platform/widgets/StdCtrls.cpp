/*
 * Connects Qt's stock controls to the program's event members and fixes their defaults. User
 * clicks reach OnClick through dispatchEvent, while TButton::Click() calls the handler directly.
 * The list box leaves row height and shown text to its delegate, so the items keep their exact
 * names.
 */
#include "platform/widgets/StdCtrls.h"

#include "platform/widgets/FileNames.h"

#include <QStyledItemDelegate>

TButton::TButton(QWidget* parent) : QPushButton(parent)
{
    // Inside a QDialog, push buttons are auto-default, and Return could then press this one.
    setAutoDefault(false);
    connect(this, &QPushButton::clicked, this, [this] { dispatchEvent(OnClick, this); });
}

void TButton::Click()
{
    if (OnClick)
        OnClick(this);
}

TCheckBox::TCheckBox(QWidget* parent) : QCheckBox(parent)
{
    // clicked, not toggled: toggled would also fire for setChecked() from code.
    connect(this, &QCheckBox::clicked, this, [this] { dispatchEvent(OnClick, this); });
}

namespace {

// Gives every row the list box's fixed item height.
class FixedHeightDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        s.setHeight(TListBox::ItemHeight);
        return s;
    }
    // Items are file names, which may hold bytes that are no text.
    QString displayText(const QVariant& value, const QLocale& locale) const override
    {
        // Only the painted text is converted; the item's own text still converts back to the
        // file's bytes.
        if (value.typeId() == QMetaType::QString)
            return displayFileName(value.toString());
        return QStyledItemDelegate::displayText(value, locale);
    }
};

} // namespace

TListBox::TListBox(QWidget* parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSortingEnabled(false);
    // Lets the view measure one item for all, which fits the delegate's constant height.
    setUniformItemSizes(true);
    setItemDelegate(new FixedHeightDelegate(this));
}

TGroupBox::TGroupBox(QWidget* parent) : QGroupBox(parent)
{
    setFocusPolicy(Qt::NoFocus);
}
