#include "platform/widgets/Dialogs.h"

#include "platform/widgets/Forms.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

TOpenDialog::TOpenDialog(QObject* parent) : QObject(parent) {}

void TOpenDialog::setFilter(const QString& filter)
{
    m_filter = filter;
    m_nameFilters.clear();
    m_displayNames.clear();
    const QStringList parts = filter.split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& p : patterns)
            p = p.trimmed();
        m_displayNames.append(parts[i]);
        m_nameFilters.append(parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')'));
    }
    m_filterIndex = 0;
}

bool TOpenDialog::Execute()
{
    QFileDialog dialog(dialogOwner());
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setWindowModality(Qt::ApplicationModal);
    if (!m_nameFilters.isEmpty()) {
        dialog.setNameFilters(m_nameFilters);
        dialog.selectNameFilter(m_nameFilters.value(m_filterIndex, m_nameFilters.first()));
    }
    if (!m_initialDir.isEmpty())
        dialog.setDirectory(m_initialDir);
    if (!m_fileName.isEmpty())
        dialog.selectFile(m_fileName);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty() || files.first().isEmpty())
        return false;
    m_fileName = files.first();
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

void ShowMessage(const QString& text)
{
    QMessageBox box(QMessageBox::Information, applicationTitle(), text, QMessageBox::Ok, dialogOwner());
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
