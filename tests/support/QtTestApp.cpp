/*
 * Gives widget tests one QApplication and runs its events by hand, as nothing here calls exec().
 * app() sets the environment before it constructs the application, which picks its platform at
 * that moment.
 */
#include "tests/support/QtTestApp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace testing_support {

QApplication& app()
{
    // Static, because QApplication keeps referring to argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "plejer_test";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // Settings the window keeps go to a folder of this process, not the
        // user's nor one that tests running in parallel share.
        static QTemporaryDir config(QDir::tempPath() + QStringLiteral("/plejer-config-XXXXXX"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        return new QApplication(argc, argv);
    }();
    return *instance;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        // Asks once more, as the condition may have come true since the last check.
        if (clock.elapsed() > timeoutMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void pump(int ms)
{
    QElapsedTimer clock;
    clock.start();
    // With ms 0 the body still runs once.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents();
    } while (clock.elapsed() < ms);
}

}
