#pragma once
// The file-open dialog component and the plain message box.

#include <QList>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

class QWidget;

// A modal file-open dialog over the main form, one file per use.
// Qt's own widget dialog is used: it matches filters regardless of case,
// accepts the typed name of a file that does not exist, and keeps the path
// it is given.
class TOpenDialog : public QObject {
    Q_OBJECT
public:
    explicit TOpenDialog(QObject* parent = nullptr);

    // Pairs of display name and patterns separated by '|', the patterns of
    // one entry separated by ';': "Mp3 Files|*.mp3|Wave Files|*.wav;*.wave".
    void setFilter(const QString& filter);
    QString filter() const { return m_filter; }
    // The Qt name filters the dialog offers, in order.
    QStringList nameFilters() const { return m_nameFilters; }
    // Whether one of the filters lists a file of this name, matched as the
    // dialog matches it (regardless of case).
    bool offers(QStringView fileName) const;

    // Shows the dialog, pre-filled with FileName() and the filter chosen
    // last (the first one at first use). True when the user chose a file;
    // then FileName() is its full path and the filter choice is kept. On
    // cancel or failure returns false and nothing changes. The dialog
    // exists only while it is shown.
    // Virtual so that a test can answer it without showing a window.
    virtual bool Execute();

    // The path as the file system spells it (see FileNames.h).
    QString FileName() const { return m_fileName; }
    void setFileName(const QString& name) { m_fileName = name; }
    // The folder the dialog opens in while FileName() names none.
    QString InitialDir() const { return m_initialDir; }
    void setInitialDir(const QString& folder) { m_initialDir = folder; }

private:
    bool execDialog();

    QString m_filter;
    QStringList m_nameFilters;
    QStringList m_displayNames;
    QList<QRegularExpression> m_patterns;
    int m_filterIndex = 0;
    QString m_fileName;
    QString m_initialDir;
};

// A modal box with an OK button, captioned with the application's title, the
// text shown as written; an error's box when `error`. Every box of the
// program is shown here, one at a time: while one shows, another is not
// shown at all (false), so that a failure that repeats cannot stack boxes.
// UI thread only.
bool showBox(const QString& text, bool error);

// A modal information box (showBox).
void ShowMessage(const QString& text);

// The message an exception box shows for an exception's text: a full stop is
// appended when the text is not empty and its last character's code is above
// that of '.'.
QString exceptionDisplayText(const QString& message);

// The window that modal dialogs and message boxes belong to: the active
// window, else the main form (or none).
QWidget* dialogOwner();
