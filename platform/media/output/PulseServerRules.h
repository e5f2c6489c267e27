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
// block it may hand on while the rewrite is on its way.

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

    static PulseServerRules forServer(std::string_view serverName)
    {
        if (serverName.find("PipeWire") != std::string_view::npos)
            return {true, 200};
        return {};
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
