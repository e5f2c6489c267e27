#pragma once
// What a recorded scenario missed while it ran, counted where a block goes
// missing, never guessed from what was heard: the blocks the native output
// of this process counted as missed (PipeWireOutput::missedBlocks), and the
// cycles in which the graph of the PipeWire this process is pointed at
// (PIPEWIRE_RUNTIME_DIR) went on without one of its nodes having finished
// (the player's stream, pipewire-pulse's, a recorder's), read from the
// daemon's profiler. A recorded test may run again only on such a count
// (Retries.h).
//
// Counting starts at construction and ends at destruction. A graph that
// goes away (a killed server) leaves its count as it was; once the server
// is started again, graphRestarted() has every live count watch the new
// graph too (TestSound::restart calls it).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

class MissedBlocks {
public:
    MissedBlocks();
    ~MissedBlocks();
    MissedBlocks(const MissedBlocks&) = delete;
    MissedBlocks& operator=(const MissedBlocks&) = delete;

    // True once something was counted as missed, up to now: waits (up to
    // 2.5 s) for the graph's report of the cycles so far.
    bool any() const;
    // Every count, for a log line: "the native output counted 2 missed
    // blocks, the graph 1 late cycle of pw-record".
    std::string evidence() const;

    // The graph's side, as reported so far: late cycles of each node, the
    // drivers' own xruns; catchUp() waits for the report of the cycles up to now.
    void catchUp() const;
    std::map<std::string, uint64_t> lateCycles() const;
    bool watchingGraph() const;
    int64_t graphXruns() const;

    // The longest one cycle's processing of each node (from awake to
    // finished, by node name) took, in the cycles reported so far, and the
    // block size of that cycle (where the daemon reports none, the node's
    // own latency).
    struct Longest {
        int64_t ns = 0;
        int quantum = 0;
        int rate = 0;
    };
    std::map<std::string, Longest> longestProcess() const;

    // The server was started again: every MissedBlocks alive watches its graph too.
    static void graphRestarted();

private:
    struct Graph;
    void watchGraph();

    uint64_t m_outputAtStart = 0;
    mutable std::mutex m_mutex;   // guards m_graphs
    std::vector<std::unique_ptr<Graph>> m_graphs;
};

}
