#include "platform/widgets/UserPresence.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

#include <utility>

UserPresence::UserPresence(QWidget* window, std::function<void(bool)> changed, std::chrono::milliseconds grace)
    : QObject(window), m_window(window), m_changed(std::move(changed))
{
    m_grace.setSingleShot(true);
    m_grace.setInterval(grace);
    connect(&m_grace, &QTimer::timeout, this, [this] { set(false); });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this] { update(); });
    m_window->installEventFilter(this);
    m_pointerIn = m_window->underMouse();
    m_changed(m_present);
    update();
}

bool UserPresence::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
        m_pointerIn = event->type() == QEvent::Enter;
        update();
    }
    return false;
}

void UserPresence::update()
{
    if (m_pointerIn || QGuiApplication::applicationState() == Qt::ApplicationActive) {
        m_grace.stop();
        set(true);
    } else if (m_present && !m_grace.isActive()) {
        m_grace.start();
    }
}

void UserPresence::set(bool present)
{
    if (std::exchange(m_present, present) != present)
        m_changed(present);
}
