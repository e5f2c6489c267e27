#include "platform/widgets/Events.h"

#include "platform/widgets/Dialogs.h"
#include "platform/widgets/Forms.h"

#include <stdexcept>

namespace {

void showInMessageBox(const std::exception& e)
{
    showBox(exceptionDisplayText(QString::fromUtf8(e.what())), true);
}

ExceptionDisplay& display()
{
    static ExceptionDisplay d = showInMessageBox;
    return d;
}

} // namespace

QString exceptionDisplayText(const QString& message)
{
    // "Why?" gains a full stop, as '?' (0x3F) is above '.' (0x2E); "Stop!" does not, as '!' is
    // 0x21.
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + QLatin1Char('.');
    return message;
}

void setExceptionDisplay(ExceptionDisplay d)
{
    // An empty function brings the message box back, so the stored display can be called
    // unchecked.
    display() = d ? std::move(d) : ExceptionDisplay(showInMessageBox);
}

void showException(const std::exception& e)
{
    display()(e);
}

void dispatchEvent(const TNotifyEvent& handler, TObject* sender) noexcept
{
    if (!handler)
        return;
    // An exception leaving a noexcept function ends the program, so the outer try covers
    // showException() too.
    try {
        try {
            handler(sender);
        } catch (const std::exception& e) {
            showException(e);
        } catch (...) {
            showException(std::runtime_error("Unknown exception"));
        }
    } catch (...) {
        // The display itself failed; the event loop must go on regardless.
    }
}
