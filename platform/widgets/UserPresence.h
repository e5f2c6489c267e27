#pragma once
// Whether the user may be about to use a window: present from the moment the
// application becomes active (the window, or a dialog or message box of it,
// has the focus) or the pointer enters the window, absent once neither has
// held for a grace period. UI thread only.

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

class QWidget;

class UserPresence : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kGrace{20000};

    // Watches `window` (and the application) from now on. `changed` is
    // called once at once with present() (true: a window just made is about
    // to be used), then at every change.
    UserPresence(QWidget* window, std::function<void(bool)> changed, std::chrono::milliseconds grace = kGrace);

    bool present() const { return m_present; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update();
    void set(bool present);

    QWidget* m_window;
    std::function<void(bool)> m_changed;
    QTimer m_grace;
    bool m_pointerIn = false;
    bool m_present = true;
};
