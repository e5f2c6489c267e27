/*
 * Measures how long a window takes to answer _NET_WM_PING, over an X connection of its own. A
 * thread sends pings at the interval and collects the replies, which carry back each ping's
 * number. That number is the index into m_sent and m_answered, which grow together under m_mutex
 * and hold monotonic nanoseconds, 0 meaning no answer yet. restart() only moves the start of the
 * evaluation, so replies to earlier pings still find their entries. If the connection fails, no
 * thread starts and both lists stay empty.
 */
#include "tests/support/WindowPing.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>

namespace testing_support {

namespace {

int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint32_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const uint32_t a = reply ? reply->atom : 0;
    std::free(reply);
    return a;
}

} // namespace

WindowPing::WindowPing(const std::string& display, uint32_t window, int intervalMs)
    : m_window(window), m_intervalMs(intervalMs)
{
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screenNumber);
    // Even a failed xcb_connect returns an object that must be released.
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return;
    }
    m_connection = c;
    m_protocols = atom(c, "WM_PROTOCOLS");
    m_ping = atom(c, "_NET_WM_PING");
    // Qt answers to the root window, for the window manager.
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    // An event sent to the root reaches only clients that selected one of its mask bits, so
    // without this no reply would arrive.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, it.data->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    m_thread = std::thread([this] { run(); });
}

WindowPing::~WindowPing()
{
    // The thread must end before the disconnect, as it uses the connection in every turn.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_connection)
        xcb_disconnect(m_connection);
}

void WindowPing::run()
{
    const int fd = xcb_get_file_descriptor(m_connection);
    int64_t next = nowNs();
    while (!m_stop && !xcb_connection_has_error(m_connection)) {
        if (nowNs() >= next) {
            xcb_client_message_event_t e{};
            e.response_type = XCB_CLIENT_MESSAGE;
            e.format = 32;
            e.window = m_window;
            e.type = m_protocols;
            e.data.data32[0] = m_ping;
            {
                std::lock_guard lock(m_mutex);
                // Taken before the push, so it is the new entry's index; the entry exists before
                // the ping leaves, so a reply always finds it.
                e.data.data32[1] = uint32_t(m_sent.size());
                m_sent.push_back(nowNs());
                m_answered.push_back(0);
            }
            e.data.data32[2] = m_window;
            xcb_send_event(m_connection, 0, m_window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
            xcb_flush(m_connection);
            // Counts from the due time, not from now, so small delays do not add up; after a long
            // stall the overdue pings follow one per turn.
            next += int64_t(m_intervalMs) * 1000000;
        }
        pollfd p{fd, POLLIN, 0};
        // The wait of 1 ms at most keeps the pings punctual and lets m_stop be seen soon.
        poll(&p, 1, 1);
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            // The top bit marks events sent by a client, as these replies are: 161 masked gives
            // 33, a client message.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
                if (m->type == m_protocols && m->data.data32[0] == m_ping) {
                    const int64_t t = nowNs();
                    std::lock_guard lock(m_mutex);
                    const size_t seq = m->data.data32[1];
                    // Only the first reply to a known number counts.
                    if (seq < m_answered.size() && m_answered[seq] == 0)
                        m_answered[seq] = t;
                }
            }
            std::free(event);
        }
    }
}

void WindowPing::restart()
{
    std::lock_guard lock(m_mutex);
    m_first = uint32_t(m_sent.size());
}

double WindowPing::longestWaitMs()
{
    const int64_t t = nowNs();
    std::lock_guard lock(m_mutex);
    int64_t longest = 0;
    // An unanswered ping counts with its wait so far: sent at 100 ms and asked about at 400 ms, it
    // gives 300. A ping added after t was read would give a negative wait, which the initial 0
    // outweighs.
    for (size_t i = m_first; i < m_sent.size(); ++i)
        longest = std::max(longest, (m_answered[i] ? m_answered[i] : t) - m_sent[i]);
    return double(longest) / 1e6;
}

int WindowPing::answered()
{
    std::lock_guard lock(m_mutex);
    return int(std::count_if(m_answered.begin() + m_first, m_answered.end(), [](int64_t a) { return a != 0; }));
}

}
