#pragma once
// Which output plays: chosen when the media component makes its output.
//
// PLEJER_OUTPUT=pipewire or PLEJER_OUTPUT=pulse takes that output whatever
// runs. Otherwise PipeWire's native output when a PipeWire daemon answers
// and a stream can be set up on it, and the PulseAudio output when not (a
// PulseAudio server, or PipeWire reached only through its pulse service).

#include "platform/media/format/AudioOutput.h"

#include <memory>
#include <optional>

enum class OutputKind { PipeWire, Pulse };

// What PLEJER_OUTPUT asks for, if anything valid.
std::optional<OutputKind> requestedOutput();

// The output for the desktop this process runs on (see above). Making it
// never waits: it chooses at its first open(), on the command thread.
std::unique_ptr<AudioOutput> makeDesktopOutput();
// Its kind, as makeDesktopOutput() would choose now (waits up to a second
// for a daemon that does not answer).
OutputKind desktopOutputKind();
