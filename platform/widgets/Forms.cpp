#include "platform/widgets/Forms.h"

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QVariant>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

TApplication s_application;

// Written by the signal handler, read by a socket notifier on the UI thread.
int s_signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed, so it
// just wakes the notifier. errno is restored because the interrupted code may be about to read it.
// When the pipe is full the byte is dropped, which loses nothing: unread bytes already wake the
// reader.
void onTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(s_signalPipe[1], &byte, 1);
    errno = saved;
}

void installTerminationSignals(QObject* context)
{
    if (s_signalPipe[0] >= 0 || ::pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(s_signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [] {
        char buffer[16];
        while (::read(s_signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        Application->Terminate();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A closed terminal or a logout (SIGHUP) ends the program as a request
    // to end it does.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

// QApplication keeps references to argc and argv for its whole life. The
// program reads no command line, so it is given only its own name.
int s_argc = 1;
char* s_argv[] = {program_invocation_name, nullptr};

// A window that is not on screen (mapped on another workspace, say) may
// not paint for a long time; the work does not wait for it longer than this.
constexpr int kFirstPaintWaitMs = 1000;

class AfterFirstPaint : public QObject {
public:
    // Owned by the window, so its pending timers and the work go when the window does.
    AfterFirstPaint(QWidget* window, std::function<void()> work) : QObject(window), m_work(std::move(work))
    {
        window->installEventFilter(this);
        QTimer::singleShot(kFirstPaintWaitMs, this, [this] { runOnce(); });
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The filter sees the event before the window has painted, so a zero timer puts the work
        // off until control is back in the event loop.
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] { runOnce(); });
        }
        return false;
    }

private:
    void runOnce()
    {
        if (!m_work)
            return;
        // Paint and timeout can both get here. The member is emptied before the call, so a second
        // timer firing in an event loop run by the work finds nothing to do.
        const std::function<void()> work = std::move(m_work);
        m_work = nullptr;
        work();
        deleteLater();
    }

    std::function<void()> m_work;
};

} // namespace

void afterFirstPaint(QWidget* window, std::function<void()> work)
{
    new AfterFirstPaint(window, std::move(work));
}

TApplication* Application = &s_application;

// Cuts at the first dot, not the last: "/opt/MYTOOL.bin.old" gives "MYTOOL", then "Mytool". A name
// that starts with a dot gives an empty title.
QString titleFromExecutable(const QString& executablePath)
{
    QString name = QFileInfo(executablePath).fileName();
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

QString applicationTitle()
{
    if (QCoreApplication::instance())
        return titleFromExecutable(QCoreApplication::applicationFilePath());
    return titleFromExecutable(QString::fromLocal8Bit(program_invocation_name));
}

void installFontSubstitutes()
{
    static const QString msSansSerif = QStringLiteral("MS Sans Serif");
    if (QFont::substitutes(msSansSerif).isEmpty())
        QFont::insertSubstitution(msSansSerif, QStringLiteral("Liberation Sans"));
}

void installLookAndFeel()
{
    installFontSubstitutes();
    if (qEnvironmentVariableIsEmpty("QT_STYLE_OVERRIDE"))
        QApplication::setStyle(QStringLiteral("Windows"));
}

// TForm

TForm::TForm(QWidget* parent) : QWidget(parent)
{
    installFontSubstitutes();
}

void TForm::setVisible(bool visible)
{
    // Only the first show as a window places it, and only when both properties are set. m_outer is
    // recorded before the base call, because events sent while showing already lead to fitFrame().
    if (visible && !m_placed && isWindow()) {
        m_placed = true;
        const QVariant left = property("Left");
        const QVariant top = property("Top");
        if (left.isValid() && top.isValid())
            move(left.toInt(), top.toInt());
        m_outer = QRect(pos(), size());
    }
    QWidget::setVisible(visible);
    if (visible)
        fitFrame();
}

bool TForm::event(QEvent* e)
{
    // The base class handles the event first, so fitFrame() reads up-to-date geometry. The frame
    // may become known at any of these events; the first one that finds it does the fitting.
    const bool result = QWidget::event(e);
    switch (e->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::WindowActivate:
    case QEvent::Expose:
        fitFrame();
        break;
    default:
        break;
    }
    return result;
}

void TForm::fitFrame()
{
    if (m_frameFitted || !m_placed || !isVisible())
        return;
    const QRect frame = frameGeometry();
    const QRect client = geometry();
    if (frame.size() == client.size())
        return;   // no frame (yet): the client is the outer size
    // Set before resizing, since resize() and move() can come back here through event().
    m_frameFitted = true;
    // With an outer size of 400x300 and a frame measured at 408x328, the margins are 8x28 and the
    // client becomes 392x272, so that the framed window is 400x300 again.
    const QSize margins = frame.size() - client.size();
    resize(m_outer.size() - margins);
    move(m_outer.topLeft());
}

void TForm::activateFirstTime()
{
    if (m_activated)
        return;
    // Set before the handler runs, so that a handler leading back here does not raise OnActivate
    // twice.
    m_activated = true;
    dispatchEvent(OnActivate, this);
}

// TApplication

TApplication::TApplication() = default;

TApplication::~TApplication()
{
    // QApplication must not outlive main(); whatever Finalize() left is
    // given up rather than destroyed after Qt's own statics.
    (void)m_app.release();
}

void TApplication::Initialize()
{
    // An application object that already exists is not owned here, and Finalize() leaves it alone.
    if (!QCoreApplication::instance())
        m_app = std::make_unique<QApplication>(s_argc, s_argv);
    installLookAndFeel();
    installTerminationSignals(qApp);
}

void TApplication::addForm(TForm* form)
{
    m_forms.append(form);
    if (!m_mainForm)
        m_mainForm = form;
}

void TApplication::Run()
{
    if (TForm* form = m_mainForm) {
        form->show();
        form->raise();
        form->activateWindow();
        form->activateFirstTime();
    }
    // The OnActivate handler may have destroyed the main form; the QPointer is then null and the
    // loop is not entered.
    if (m_mainForm)
        QApplication::exec();
}

void TApplication::Terminate()
{
    // Queued, because quit() called before exec() has no effect: a request made in OnActivate
    // waits until the loop runs.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void TApplication::Finalize()
{
    // Last created goes first. Forms already destroyed read as null here, and deleting null does
    // nothing. Widgets must be gone before the QApplication is.
    for (qsizetype i = m_forms.size() - 1; i >= 0; --i)
        delete m_forms[i].data();
    m_forms.clear();
    m_app.reset();
}

QString TApplication::Title() const
{
    return applicationTitle();
}
