#pragma once
// The timer component.

#include "platform/widgets/Events.h"
#include <QObject>
#include <QTimer>

// Ticks on the UI thread every interval() ms while enabled; disabled and
// 1000 ms when created. A tick whose handler raised is shown and the timer
// goes on ticking.
class TTimer : public QObject {
    Q_OBJECT
public:
    explicit TTimer(QObject* parent = nullptr);

    // Enabling a disabled timer starts a full period; setting the state it
    // already has changes nothing.
    void setEnabled(bool enabled);
    bool enabled() const { return m_enabled; }
    // A new interval restarts the period of an enabled timer.
    void setInterval(int ms);
    int interval() const { return m_interval; }

    TNotifyEvent OnTimer;

private:
    void update();

    QTimer m_timer;
    bool m_enabled = false;
    int m_interval = 1000;
};
