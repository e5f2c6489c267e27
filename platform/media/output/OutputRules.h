#pragma once
// What both outputs ask of their sound server and allow it, written once.

#include <pthread.h>
#include <sched.h>

// A connection and its stream's set-up together get this long to answer.
constexpr int kConnectTimeoutMs = 2000;
// A start that the server does not take within this fails as not answering.
constexpr int kStartAnswerMs = 1500;

// How the desktop names and shows the player's connection and stream.
constexpr const char* kAppName = "Plejer";
constexpr const char* kAppId = "org.plejer.Plejer";
constexpr const char* kAppIconName = "org.plejer.Plejer";
// The stream's role, in each server's own spelling of it.
constexpr const char* kPulseMediaRole = "music";
constexpr const char* kPipeWireMediaRole = "Music";

// The thread that feeds the server asks, once, for a real-time priority just
// below the server's own, where the process may take one (CAP_SYS_NICE or an
// RLIMIT_RTPRIO that allows it; elsewhere it stays as it is), so that a busy
// machine does not make it wait behind ordinary work and the server still
// runs first. The servers' own priorities differ, and so do these:
constexpr int kPulseFeedPriority = 3;     // PulseAudio runs at 5 (daemon.conf realtime-priority)
constexpr int kPipeWireFeedPriority = 80; // PipeWire's module-rt gives its threads 88 (rt.prio)

inline void askFeedPriority(int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
}
