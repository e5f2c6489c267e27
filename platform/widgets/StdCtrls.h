#pragma once
// Push button, check box, list box and group box.

#include "platform/widgets/Events.h"
#include <QCheckBox>
#include <QGroupBox>
#include <QListWidget>
#include <QPushButton>

class TButton : public QPushButton {
    Q_OBJECT
public:
    explicit TButton(QWidget* parent = nullptr);

    // Raised by a user click through dispatchEvent.
    TNotifyEvent OnClick;
    // The click action run from code: runs OnClick at once, whatever the
    // enabled state; its exceptions pass to the caller.
    void Click();
};

class TCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit TCheckBox(QWidget* parent = nullptr);

    // Raised when the user toggles the box (mouse or space), after the box
    // shows its new state; setChecked() from code raises nothing.
    TNotifyEvent OnClick;
};

// Single selection, unsorted, items appended with addItem(). An item's text
// may be a file name from the file system (FileNames.h): it keeps its bytes,
// and is shown with U+FFFD for each byte that is no text.
class TListBox : public QListWidget {
    Q_OBJECT
public:
    explicit TListBox(QWidget* parent = nullptr);

    static constexpr int ItemHeight = 13;
};

// Takes no focus.
class TGroupBox : public QGroupBox {
    Q_OBJECT
public:
    explicit TGroupBox(QWidget* parent = nullptr);
};
