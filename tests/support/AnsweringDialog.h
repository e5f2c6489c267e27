#pragma once
// Adding an entry to the window as its add command does, without a file
// dialog on the screen: the command's dialog is answered with the path.

#include "app/Unit1.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// Answers Execute() with one path, as a user choosing it would.
class AnsweringDialog : public TOpenDialog {
public:
    explicit AnsweringDialog(const QString& answer) : m_answer(answer) {}
    bool Execute() override
    {
        setFileName(m_answer);
        return true;
    }

private:
    QString m_answer;
};

// Runs form's Button1Click with its dialog answering `path`. A message box
// that the command shows instead (a full playlist) is closed and its text
// added to `messages`, so that a refused add never blocks. True when the
// command took the path into the playlist.
inline bool addThroughTheAddCommand(TForm1& form, const QString& path, std::vector<std::string>* messages = nullptr)
{
    QTimer closer;
    closer.setSingleShot(true);
    QObject::connect(&closer, &QTimer::timeout, [messages] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            if (messages)
                messages->push_back(box->text().toStdString());
            box->accept();
        }
    });
    closer.start(0);
    const int entries = form.ListBox1->count();
    AnsweringDialog dialog(path);
    TOpenDialog* const stored = std::exchange(form.OpenDialog1, &dialog);
    form.Button1Click(form.Button1);
    form.OpenDialog1 = stored;
    return form.ListBox1->count() == entries + 1;
}

}
