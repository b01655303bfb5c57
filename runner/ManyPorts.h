#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

// How the ports' work is spread over threads.
enum class PortThreads {
    EachOwn, // a thread of its own for every port
    // One thread for all, each port's work on a stack of its own, switched
    // when it waits on its line (LineLoop); where there is no such loop
    // (Windows), EachOwn. Its works wait only through line_wait.
    Shared,
};

// Several ports at once, as flash and station run them: work(k) for every
// port k, on threads as `threads` says, while the calling thread draws every
// `interval` until all have ended. draw(last) is called a last time with
// `last` true once every work(k) has returned (and only then), at once
// when the last one returns.
void RunOnPorts(size_t ports, const std::function<void(size_t)>& work, const std::function<void(bool last)>& draw,
                std::chrono::milliseconds interval, PortThreads threads = PortThreads::EachOwn);
