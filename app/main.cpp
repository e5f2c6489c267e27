// Start-up: the application object, the main window, the event loop.
//
// Every argument that is not an option is a file to add, in order, once the
// window shows. When a Plejer already runs on the session, files given here
// go to that one and this process ends. --help and --version answer on
// stdout before anything of the desktop is touched.

#include "app/DesktopSession.h"
#include "app/Unit1.h"
#include "platform/media/format/MediaBackend.h"
#include "platform/widgets/FileNames.h"

#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr char kUsage[] =
    "Usage: plejer [OPTION]... [FILE]...\n"
    "Plays audio files from a playlist in a window of its own.\n"
    "\n"
    "Each FILE is added to the playlist in order; a file:// URL names a local\n"
    "file, and a folder adds the files directly inside it that the file dialog\n"
    "offers, in name order. When Plejer already runs on the session, the files\n"
    "go to that one.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "      --         take every argument after it as a file\n";

} // namespace

int main(int argc, char** argv)
{
    QStringList files;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // A lone "-" is a file's name, as for most programs that take files.
        if (options && argument[0] == '-' && argument[1] != '\0') {
            if (std::strcmp(argument, "--") == 0) {
                options = false;
            } else if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (std::strcmp(argument, "--version") == 0) {
                std::fputs("plejer " PLEJER_VERSION "\n", stdout);
                return 0;
            } else {
                std::fprintf(stderr, "plejer: unknown option '%s'\nTry 'plejer --help' for more information.\n",
                             argument);
                return 2;
            }
            continue;
        }
        // (A file: URL of another host names no file here.)
        if (const QString path = commandLinePath(argument); !path.isEmpty())
            files.append(path);
    }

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
