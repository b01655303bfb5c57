#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

// Several ports at once, as flash and station run them: work(k) for every
// port k on a thread of its own, while the calling thread draws every
// `interval` until all have ended. draw(last) is called a last time with
// `last` true once every work(k) has returned (and only then), at once
// when the last one returns.
void RunOnPorts(size_t ports, const std::function<void(size_t)>& work, const std::function<void(bool last)>& draw,
                std::chrono::milliseconds interval);
