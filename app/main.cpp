// Start-up: the application object, the main window, the event loop.

#include "app/Unit1.h"

int main()
{
    Application->Initialize();
    Application->CreateForm(Form1);
    Application->Run();
    // Destroying the window destroys the media component, which closes its
    // device so that the sound stops.
    delete Form1;
    Form1 = nullptr;
    Application->Finalize();
    return 0;
}
