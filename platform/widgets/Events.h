#pragma once
// Event handlers and the one boundary where the layer hands an event to one.

#include <QObject>
#include <functional>
#include <exception>

using TObject = QObject;
using TNotifyEvent = std::function<void(TObject* Sender)>;

// Runs `handler` for an event that comes from the user or the system (a click,
// a timer tick, a media notification, the activation). This is the only place
// where exceptions of handlers are caught: they are shown by the application's
// exception display and the event loop goes on. Never lets an exception out.
// UI thread only.
void dispatchEvent(const TNotifyEvent& handler, TObject* sender) noexcept;

// Shows an exception the way the application shows every unhandled exception.
// Replaceable so that headless tests can record instead of opening a box.
using ExceptionDisplay = std::function<void(const std::exception& e)>;
void setExceptionDisplay(ExceptionDisplay display);
void showException(const std::exception& e);
