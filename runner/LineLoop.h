#pragma once

#include <cstddef>
#include <functional>

// Runs work(k) for every k below `count` on the calling thread, each on a
// stack of its own, and returns when all have returned. A work runs until it
// waits through line_wait (its line, a pause); meanwhile the others run, and
// when none can, the thread sleeps in one epoll over every line waited on.
// What a work hands to line_wait::RunAside runs on a thread of its own.
// Nothing in a work may wait otherwise than through line_wait for another
// work of the loop (a lock held across a wait, a condition): it would wait
// for ever. Not on Windows.
void RunTogether(size_t count, const std::function<void(size_t)>& work);
