/*
 * Runs one work per port on background threads while the caller draws frames. The works and the
 * drawing loop share a countdown under a mutex; the work that brings it to zero wakes the loop for
 * its closing frame, and the threads are joined after that.
 */
#include "runner/ManyPorts.h"

#ifndef _WIN32
#include "runner/LineLoop.h"
#endif

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

void RunOnPorts(size_t ports, const std::function<void(size_t)>& work, const std::function<void(bool last)>& draw,
                std::chrono::milliseconds interval, PortThreads threads)
{
    std::mutex lock;
    std::condition_variable allEnded;
    size_t running = ports;
    const auto run = [&](size_t k) {
        work(k);
        std::lock_guard hold(lock);
        if (--running == 0)
            allEnded.notify_one();
    };
    std::vector<std::thread> started;
#ifndef _WIN32
    if (threads == PortThreads::Shared)
        started.emplace_back([&] { RunTogether(ports, run); });
#else
    (void)threads;
#endif
    if (started.empty()) {
        started.reserve(ports);
        for (size_t k = 0; k < ports; ++k)
            started.emplace_back([&run, k] { run(k); });
    }
    // The last frame comes as soon as the last port ends, not an interval later.
    for (bool last = false; !last;) {
        {
            std::lock_guard hold(lock);
            last = running == 0;
        }
        draw(last);
        if (!last) {
            std::unique_lock hold(lock);
            // The predicate is tested under the lock before sleeping, so an end that came during
            // draw is not missed.
            allEnded.wait_for(hold, interval, [&] { return running == 0; });
        }
    }
    for (auto& thread : started)
        thread.join();
}
