#pragma once
// The application object and the form class that every window derives from.

#include "platform/widgets/Events.h"
#include <QList>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

class QApplication;

// A top-level window. Its stored size is its outer size: where a window
// manager adds a frame, the window is fitted into that size, at the stored
// position, once the frame is known. The stored position comes from the
// dynamic properties "Left" and "Top" when the layout sets them.
class TForm : public QWidget {
    Q_OBJECT
public:
    explicit TForm(QWidget* parent = nullptr);

    // Raised once, when the window first becomes active at start-up
    // (TApplication::Run); later activations, dialogs and message boxes do
    // not raise it again.
    TNotifyEvent OnActivate;

    void setVisible(bool visible) override;

protected:
    bool event(QEvent* e) override;

private:
    friend class TApplication;
    void activateFirstTime();
    void fitFrame();

    bool m_activated = false;
    bool m_placed = false;
    bool m_frameFitted = false;
    QRect m_outer;
};

// The application object: creates the QApplication, the forms, and runs the
// event loop. UI thread only.
class TApplication : public QObject {
    Q_OBJECT
public:
    TApplication();
    ~TApplication() override;

    // Creates the QApplication unless one exists, installs the look and
    // feel (installLookAndFeel), and lets SIGTERM and SIGINT end the event loop like
    // Terminate().
    void Initialize();

    // Creates a form of class T; the first one created (while no main form
    // lives) becomes the main form.
    template<class T>
    void CreateForm(T*& ref)
    {
        ref = new T();
        addForm(ref);
    }

    TForm* MainForm() const { return m_mainForm; }

    // Shows the main form, raises its OnActivate and processes events until
    // the loop is told to end.
    void Run();
    // Ends the event loop when the request is taken from the queue.
    void Terminate();
    // Destroys the forms that are still alive, then the QApplication that
    // Initialize() created.
    void Finalize();

    // The executable's file name without folder and without everything from
    // its first dot on, each character after the first lower-cased.
    QString Title() const;

private:
    void addForm(TForm* form);

    std::unique_ptr<QApplication> m_app;
    QPointer<TForm> m_mainForm;
    QList<QPointer<TForm>> m_forms;
};

extern TApplication* Application;

// The title rule of TApplication::Title() applied to an executable's path.
QString titleFromExecutable(const QString& executablePath);
// The title of the running program, also before a QApplication exists.
QString applicationTitle();
// Maps the layout's font families that Linux lacks to installed ones with
// close metrics ("MS Sans Serif" to "Liberation Sans"). Idempotent.
void installFontSubstitutes();
// The look the stored layouts are measured for: the font substitutes and
// Qt's "Windows" style, whose frames and margins fit the fixed control sizes
// (a group box's frame runs through its caption, buttons keep their text
// clear). QT_STYLE_OVERRIDE still wins. Needs the QApplication.
void installLookAndFeel();

// Runs `work` once, from the event loop, after `window` has painted for the
// first time (or a second after this call when it has not painted by then):
// for what the first paint does not need. Nothing when the window goes first.
void afterFirstPaint(QWidget* window, std::function<void()> work);
