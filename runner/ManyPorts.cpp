#include "runner/ManyPorts.h"

#include <atomic>
#include <thread>
#include <vector>

void RunOnPorts(size_t ports, const std::function<void(size_t)>& work, const std::function<void(bool last)>& draw,
                std::chrono::milliseconds interval)
{
    std::atomic<size_t> running{ports};
    std::vector<std::thread> threads;
    threads.reserve(ports);
    for (size_t k = 0; k < ports; ++k)
        threads.emplace_back([&, k] {
            work(k);
            --running;
        });
    for (bool last = false; !last;) {
        last = running == 0;
        draw(last);
        if (!last)
            std::this_thread::sleep_for(interval);
    }
    for (auto& thread : threads)
        thread.join();
}
