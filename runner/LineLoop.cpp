#include "runner/LineLoop.h"

#include "serial/LineWait.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define LINE_LOOP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LINE_LOOP_ASAN 1
#endif
#endif
#ifdef LINE_LOOP_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLPRI == POLLPRI && EPOLLERR == POLLERR
                  && EPOLLHUP == POLLHUP,
              "epoll's event bits are poll's");

namespace {

using Clock = std::chrono::steady_clock;
using line_wait::Nanos;

// As much as a thread gets; only what is touched is ever backed by memory.
constexpr size_t kStackBytes = 8u << 20;
// A wait longer than this has no deadline (an Aside's work).
constexpr Nanos kForever = std::chrono::hours(24 * 365);

// Tells the address sanitizer which stack runs from here on.
struct StackSwitch {
#ifdef LINE_LOOP_ASAN
    static void Start(void** fakeStack, const void* bottom, size_t size)
    {
        __sanitizer_start_switch_fiber(fakeStack, bottom, size);
    }
    static void Finish(void* fakeStack, const void** bottom, size_t* size)
    {
        __sanitizer_finish_switch_fiber(fakeStack, bottom, size);
    }
#else
    static void Start(void**, const void*, size_t) {}
    static void Finish(void*, const void**, size_t*) {}
#endif
};

// One work: its stack and what it waits for.
struct Strand {
    ucontext_t context{};
    void* mapping = nullptr; // the stack, a guard page below it
    void* fakeStack = nullptr;
    size_t index = 0;
    bool ended = false;

    bool waiting = false;
    bool hasDeadline = false;
    Clock::time_point deadline;
    int fd = -1;           // -1: a pause
    uint32_t generation = 0; // of the wait an event belongs to
    int result = 0;
    short revents = 0;

    void* StackBottom() const { return static_cast<char*>(mapping) + static_cast<size_t>(getpagesize()); }
};

class Loop final : public line_wait::Waiter {
public:
    Loop(size_t count, const std::function<void(size_t)>& work) : m_work(work), m_strands(count) {}
    ~Loop() override;

    void Run();

    int Poll(pollfd& pfd, Nanos timeout) override;
    void Pause(Nanos time) override;
    void Aside(const std::function<void()>& work) override;

private:
    static void Enter();
    void Resume(Strand& strand);
    void WaitHere(Strand& strand, Nanos timeout);
    void Sleep();

    const std::function<void(size_t)>& m_work;
    std::vector<Strand> m_strands;
    std::deque<Strand*> m_ready;
    Strand* m_current = nullptr;
    ucontext_t m_loopContext{};
    void* m_loopFakeStack = nullptr;
    const void* m_loopStackBottom = nullptr;
    size_t m_loopStackSize = 0;
    int m_epoll = -1;
    size_t m_waitingOnLines = 0;
};

thread_local Loop* tLoop = nullptr;

Loop::~Loop()
{
    for (Strand& strand : m_strands)
        if (strand.mapping)
            munmap(strand.mapping, kStackBytes + static_cast<size_t>(getpagesize()));
    if (m_epoll >= 0)
        close(m_epoll);
}

// A strand's first frame. Never returns: the strand ends by switching back
// for good.
void Loop::Enter()
{
    Loop& loop = *tLoop;
    Strand& strand = *loop.m_current;
    StackSwitch::Finish(nullptr, &loop.m_loopStackBottom, &loop.m_loopStackSize);
    try {
        loop.m_work(strand.index);
    } catch (...) {
        // As on a thread of its own: nothing above it could take it.
        std::terminate();
    }
    strand.ended = true;
    StackSwitch::Start(nullptr, loop.m_loopStackBottom, loop.m_loopStackSize);
    setcontext(&loop.m_loopContext);
    std::abort();
}

void Loop::Resume(Strand& strand)
{
    m_current = &strand;
    StackSwitch::Start(&m_loopFakeStack, strand.StackBottom(), kStackBytes);
    swapcontext(&m_loopContext, &strand.context);
    StackSwitch::Finish(m_loopFakeStack, nullptr, nullptr);
    m_current = nullptr;
}

// On the strand's stack: back to the loop until the wait is over.
void Loop::WaitHere(Strand& strand, Nanos timeout)
{
    strand.waiting = true;
    strand.hasDeadline = timeout < kForever;
    if (strand.hasDeadline)
        strand.deadline = Clock::now() + timeout;
    strand.result = 0;
    strand.revents = 0;
    StackSwitch::Start(&strand.fakeStack, m_loopStackBottom, m_loopStackSize);
    swapcontext(&strand.context, &m_loopContext);
    StackSwitch::Finish(strand.fakeStack, nullptr, nullptr);
}

int Loop::Poll(pollfd& pfd, Nanos timeout)
{
    Strand* strand = m_current;
    if (!strand)
        return poll(&pfd, 1, line_wait::PollMs(timeout));
    if (timeout <= Nanos::zero())
        return poll(&pfd, 1, 0);
    if (pfd.fd < 0) {
        Pause(timeout);
        pfd.revents = 0;
        return 0;
    }
    // Armed for one event: a wait that timed out leaves it armed, and its
    // event, when it comes later, is known by its generation and passed over.
    ++strand->generation;
    epoll_event event{};
    event.events = static_cast<uint32_t>(static_cast<unsigned short>(pfd.events)) | EPOLLONESHOT;
    event.data.u64 = (static_cast<uint64_t>(strand->index) << 32) | strand->generation;
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, pfd.fd, &event) != 0
        && (errno != ENOENT || epoll_ctl(m_epoll, EPOLL_CTL_ADD, pfd.fd, &event) != 0))
        return poll(&pfd, 1, line_wait::PollMs(timeout)); // not for epoll (or a bad descriptor): alone
    strand->fd = pfd.fd;
    ++m_waitingOnLines;
    WaitHere(*strand, timeout);
    --m_waitingOnLines;
    strand->fd = -1;
    pfd.revents = strand->revents;
    return strand->result;
}

void Loop::Pause(Nanos time)
{
    Strand* strand = m_current;
    if (!strand) {
        std::this_thread::sleep_for(time);
        return;
    }
    if (time <= Nanos::zero())
        return;
    strand->fd = -1;
    WaitHere(*strand, std::min(time, kForever - Nanos(1)));
}

void Loop::Aside(const std::function<void()>& work)
{
    const int done = m_current ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (done < 0) {
        work();
        return;
    }
    std::thread aside;
    try {
        aside = std::thread([&] {
            work();
            const uint64_t one = 1;
            while (write(done, &one, sizeof one) < 0 && errno == EINTR) {
            }
        });
    } catch (const std::system_error&) {
        // No thread to be had (a limit on tasks): here, holding up the
        // others, rather than ending the program with every line half-written.
        close(done);
        work();
        return;
    }
    for (;;) {
        pollfd pfd{done, POLLIN, 0};
        if (Poll(pfd, kForever) > 0)
            break;
    }
    aside.join();
    close(done);
}

// Until a line waited on is ready or the nearest deadline comes; then every
// strand whose wait is over is ready.
void Loop::Sleep()
{
    Clock::time_point nearest = Clock::time_point::max();
    for (const Strand& strand : m_strands)
        if (strand.waiting && strand.hasDeadline)
            nearest = std::min(nearest, strand.deadline);
    epoll_event events[64];
    int n = 0;
    if (m_waitingOnLines > 0 || nearest != Clock::time_point::max()) {
        const Nanos left = nearest == Clock::time_point::max() ? Nanos(-1)
                                                               : std::max(Nanos::zero(), nearest - Clock::now());
        static std::atomic<bool> fineTimeouts{true}; // epoll_pwait2: Linux 5.11 on
        if (fineTimeouts) {
            timespec ts{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
            n = epoll_pwait2(m_epoll, events, 64, left < Nanos::zero() ? nullptr : &ts, nullptr);
            // Not only ENOSYS: a system-call filter older than the call
            // (a container's, a service's) refuses it with EPERM.
            if (n < 0 && errno != EINTR)
                fineTimeouts = false;
        }
        if (!fineTimeouts)
            n = epoll_wait(m_epoll, events, 64, left < Nanos::zero() ? -1 : line_wait::PollMs(left));
        if (n < 0)
            n = 0; // a signal: the deadlines are looked at again
    }
    for (int k = 0; k < n; ++k) {
        const size_t index = static_cast<size_t>(events[k].data.u64 >> 32);
        const auto generation = static_cast<uint32_t>(events[k].data.u64);
        if (index >= m_strands.size())
            continue;
        Strand& strand = m_strands[index];
        if (!strand.waiting || strand.fd < 0 || strand.generation != generation)
            continue;
        strand.waiting = false;
        strand.result = 1;
        strand.revents = static_cast<short>(events[k].events & 0xffff);
        m_ready.push_back(&strand);
    }
    const Clock::time_point now = Clock::now();
    for (Strand& strand : m_strands)
        if (strand.waiting && strand.hasDeadline && strand.deadline <= now) {
            strand.waiting = false;
            strand.result = 0;
            m_ready.push_back(&strand);
        }
}

void Loop::Run()
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    const size_t guard = static_cast<size_t>(getpagesize());
    bool together = m_epoll >= 0;
    for (size_t k = 0; together && k < m_strands.size(); ++k) {
        Strand& strand = m_strands[k];
        strand.index = k;
        void* mapping = mmap(nullptr, kStackBytes + guard, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED || mprotect(mapping, guard, PROT_NONE) != 0 || getcontext(&strand.context) != 0) {
            if (mapping != MAP_FAILED)
                munmap(mapping, kStackBytes + guard);
            together = false;
            break;
        }
        strand.mapping = mapping;
        strand.context.uc_stack.ss_sp = strand.StackBottom();
        strand.context.uc_stack.ss_size = kStackBytes;
        strand.context.uc_link = nullptr;
        makecontext(&strand.context, &Loop::Enter, 0);
        m_ready.push_back(&strand);
    }
    if (!together) {
        // No room for the stacks: a thread each, as before there was a loop.
        std::vector<std::thread> threads;
        for (size_t k = 0; k < m_strands.size(); ++k)
            threads.emplace_back([this, k] { m_work(k); });
        for (auto& thread : threads)
            thread.join();
        return;
    }
    line_wait::Waiter* const outer = line_wait::tWaiter;
    Loop* const outerLoop = tLoop;
    line_wait::tWaiter = this;
    tLoop = this;
    size_t running = m_strands.size();
    while (running > 0) {
        while (!m_ready.empty()) {
            Strand& strand = *m_ready.front();
            m_ready.pop_front();
            Resume(strand);
            if (strand.ended)
                --running;
        }
        if (running > 0)
            Sleep();
    }
    line_wait::tWaiter = outer;
    tLoop = outerLoop;
}

} // namespace

void RunTogether(size_t count, const std::function<void(size_t)>& work)
{
    if (count == 0)
        return;
    Loop loop(count, work);
    loop.Run();
}
