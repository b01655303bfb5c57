#pragma once

#include <chrono>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <algorithm>
#include <climits>
#include <poll.h>
#endif

// Every wait a transfer makes on its line or its clock goes through here.
// A transfer alone on its thread waits in the kernel (poll, sleep). Many
// transfers on one thread (LineLoop) each wait in the loop instead, which
// runs the others meanwhile and sleeps in one epoll for all of them: a
// thread per line costs a sleep and a wake-up per record and line, which at
// 64 lines is more than the records themselves.
namespace line_wait {

using Nanos = std::chrono::nanoseconds;

class Waiter {
public:
    virtual ~Waiter() = default;
#ifndef _WIN32
    // As poll() on one descriptor: > 0 with pfd.revents set, 0 when `timeout`
    // ran out, < 0 with errno set.
    virtual int Poll(pollfd& pfd, Nanos timeout) = 0;
#endif
    virtual void Pause(Nanos time) = 0;
    // Runs `work` (which may block: a file lock, a disk's flush) where the
    // other transfers do not wait for it, and returns when it has.
    virtual void Aside(const std::function<void()>& work) = 0;
};

// The calling thread's waiter; null: the thread is the transfer's own.
inline thread_local Waiter* tWaiter = nullptr;

inline void PauseFor(Nanos time)
{
    if (tWaiter)
        tWaiter->Pause(time);
    else
        std::this_thread::sleep_for(time);
}

inline void RunAside(const std::function<void()>& work)
{
    if (tWaiter)
        tWaiter->Aside(work);
    else
        work();
}

#ifndef _WIN32
// poll()'s time-out in whole milliseconds, rounded up so that a wait is never
// cut short.
inline int PollMs(Nanos left)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

inline int Poll(pollfd& pfd, Nanos timeout)
{
    if (tWaiter)
        return tWaiter->Poll(pfd, timeout);
    return poll(&pfd, 1, PollMs(timeout));
}
#endif

} // namespace line_wait
