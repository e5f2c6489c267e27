#pragma once
// What PulseOutput relies on in the server behind PulseAudio's protocol, for
// the two servers that speak it, chosen once per connection from the name the
// server gives. Frames are the stream's own; `block` is the server's block
// (PulseOutput::blockFrames(): 0 where there is none).
//
// PulseAudio itself: its sinks play straight from the stream's queue and
// rewind to take back whatever they have not played, so everything queued a
// little ahead of the stream's clock can be rewritten, and the clock is what
// is heard (a stream that ran dry stops its clock short of what the server
// took, which counts as heard once the sink's latency has passed).
//
// pipewire-pulse: it hands its graph one block at a time (the graph's block
// size) from the stream's queue, and only a block that what it holds fills
// whole; with less it plays silence and waits for more. What it has handed on
// cannot be taken back and plays whatever follows, and the stream's clock runs
// up to a block ahead of what has been heard. What it still holds can be
// rewritten, from a block beyond what it had handed on when last asked: the
// block it may hand on while the rewrite is on its way. Its graph's block
// follows what a stream asks: with PA_STREAM_ADJUST_LATENCY it runs at
// (tlength - 2 minreq) / 2 at most (a power of two no larger, whatever the
// other clients ask for less), so the block, and with it how soon a drop or
// a start is heard, follows the user (blockFor()). A new buffer is asked for
// only while the stream is corked: one under a playing stream makes its
// graph replan, and PipeWire 0.3.65's drivers may lose frames at that.

#include <algorithm>
#include <cstdint>
#include <string_view>

struct PulseServerRules {
    // pipewire-pulse (see above).
    bool wholeBlocks = false;
    // What the stream keeps queued ahead of the clock, in ms. Long on
    // PulseAudio (few wake-ups; a drop takes it back); on pipewire-pulse 200,
    // as 120 let it run short under load.
    int writeAheadMs = 1000;

    // The graph's block asked for on pipewire-pulse while the user may be
    // about to give a command (AudioOutput::setInteractive), in frames at
    // 48 kHz; otherwise (and before any hint) the write-ahead sets it.
    static constexpr int kInteractiveBlock48k = 512;

    static PulseServerRules forServer(std::string_view serverName)
    {
        if (serverName.find("PipeWire") != std::string_view::npos)
            return {true, 200};
        return {};
    }

    // What the stream asks the server for (pa_buffer_attr), in frames at the
    // stream's rate: on PulseAudio, and on pipewire-pulse while not
    // interactive, the write-ahead as tlength and a quarter of it as minreq
    // (through pipewire-pulse that asks for 2400 frames at 48 kHz: 2048-frame
    // blocks); on pipewire-pulse while interactive, a block of
    // kInteractiveBlock48k as minreq and four of them as tlength. Either way
    // the output keeps the write-ahead queued itself.
    struct Buffer {
        int64_t tlength;
        int64_t minreq;
        bool operator==(const Buffer&) const = default;
    };
    Buffer bufferFor(int rate, bool interactive, int writeAheadMs) const
    {
        if (wholeBlocks && interactive) {
            // Rounded up, so that the block the graph derives at its own
            // rate is not the power of two below.
            const int64_t block = (int64_t(kInteractiveBlock48k) * rate + 47999) / 48000;
            return {4 * block, block};
        }
        const int64_t tlength = std::max<int64_t>(int64_t(rate) * writeAheadMs / 1000, 4);
        return {tlength, tlength / 4};
    }

    // The first frame that a rewrite sent now may start at, given the frame
    // heard and the frame handed on, both fresh from the server: `late`
    // beyond what the server may play on before the rewrite reaches it, and
    // on PulseAudio `sinkMargin` beyond the frame heard (the rewrite's way on
    // to the sink), on pipewire-pulse a block beyond the frame handed on.
    int64_t rewritableFrom(int64_t heard, int64_t passedOn, int64_t block, int64_t late, int64_t sinkMargin) const
    {
        return late + (wholeBlocks ? passedOn + block : heard + sinkMargin);
    }

    // The silence that follows the last frames before a cork (`frames` of it),
    // so that the block holding them is filled whole, and `beyond` more.
    static int64_t padFrames(int64_t frames, int64_t block, int64_t beyond)
    {
        return std::max(frames, block > 0 ? block + beyond : 0);
    }
};
