#pragma once
// One QApplication for a widget test executable, on the offscreen platform,
// and a bounded wait that fails on time-out.

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

namespace testing_support {

// Creates the application once; call from a test's SetUp or the first test.
QApplication& app();

// Processes events until `done` holds or `timeoutMs` passes; returns done().
bool waitFor(const std::function<bool()>& done, int timeoutMs = 5000);

// Processes the events that are due now, a few times over.
void pump(int ms = 0);

}
