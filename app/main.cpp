// Start-up: the application object, the main window, the event loop.
//
// Every argument is a file to add, in order, once the window shows. When a
// Plejer already runs on the session, files given here go to that one and
// this process ends.

#include "app/DesktopSession.h"
#include "app/Unit1.h"
#include "platform/media/MediaBackend.h"

#include <QFile>
#include <QStringList>
#include <QTimer>

#include <memory>

int main(int argc, char** argv)
{
    QStringList files;
    for (int i = 1; i < argc; ++i)
        files.append(commandLinePath(QFile::decodeName(argv[i])));

    DesktopSession::setIdentity();
    Application->Initialize();
    if (!files.isEmpty() && DesktopSession::handToRunningInstance(files)) {
        Application->Finalize();
        return 0;
    }
    Application->CreateForm(Form1);
    auto session = std::make_unique<DesktopSession>(*Form1);
    // Once the window has painted: the decoders and outputs load beside the
    // event loop (a Play clicked before they are there waits for them), and
    // the player goes on the session bus.
    afterFirstPaint(Form1, [session = session.get()] {
        prepareMediaBackend();
        session->publish();
    });
    if (!files.isEmpty())
        QTimer::singleShot(0, Form1, [files] { Form1->addFiles(files); });
    Application->Run();
    session.reset();
    // Destroying the window destroys the media component, which closes its
    // device so that the sound stops.
    delete Form1;
    Form1 = nullptr;
    Application->Finalize();
    return 0;
}
