/*
 * Sends log records to the plant database from a thread of its own, so that handing one over does
 * not wait for the server. Submit parses a line and queues it; Run takes batches from the front,
 * inserts them and removes what the server dealt with, trying again with growing pauses after a
 * failure. One mutex guards the queue, counters and texts both sides use, and is released around
 * database calls and notices. Finish stops and joins the thread; the destructor calls it, so the
 * thread never outlives its state.
 */
#include "record/RecordForwarder.h"

#include "record/LogRecord.h"
#include "record/PlantDatabase.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBatch = 500;
constexpr auto kFirstBackOff = std::chrono::seconds(1);
constexpr auto kLongestBackOff = std::chrono::seconds(10);
// A statement that takes longer has met a server that hangs.
constexpr auto kStatementLimit = std::chrono::seconds(30);

} // namespace

struct RecordForwarder::Impl {
    std::string url;
    Notice notice;

    // Guards the fields from here to `done`. The url and notice above need no lock: they are set
    // before the thread starts and not changed after.
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<LogRecord> queue; // in the log's order; the front may be on its way
    size_t submitted = 0;
    size_t unfit = 0; // records the database will never take: in the log only
    // Which file of the run's log each record went into (Submit's `place`).
    std::unordered_map<std::string, size_t> placeOfId;
    std::string firstRefusal; // why the first of them will never go in
    // The latest failure's text; empty again once a try succeeds.
    std::string problem;
    bool stopping = false;
    bool done = false; // the thread has ended
    // Atomic because the database's waits read it through a pointer, without the lock.
    std::atomic<bool> abort{false};
    std::thread thread;

    // Call it without the lock: a notice that asks for Waiting() or Problem() would otherwise
    // deadlock. It runs on the submitting thread as well as on this object's own.
    void Tell(const std::string& text)
    {
        if (notice)
            notice(text);
    }

    void Run()
    {
        std::unique_ptr<PlantDatabase> db;
        auto backOff = std::chrono::duration_cast<Clock::duration>(kFirstBackOff);
        auto nextTry = Clock::now();
        bool away = false;
        std::unique_lock guard(lock);
        for (;;) {
            // Stopping skips the back-off: what waits is tried at once, batch after batch, until
            // the queue is empty or a try fails.
            if (stopping) {
                if (queue.empty() || abort)
                    break;
            } else if (db && queue.empty()) {
                // Sleeps only once connected. Without a connection an empty queue still goes on to
                // Open, so an unreachable server shows before the first record comes.
                wake.wait(guard, [&] { return stopping || !queue.empty(); });
                continue;
            } else if (Clock::now() < nextTry) {
                // New records do not cut the pause short; only stopping does.
                wake.wait_until(guard, nextTry, [&] { return stopping; });
                continue;
            }
            // The front of the queue, bounded in records and in bytes.
            std::vector<LogRecord> batch;
            // The 1 added per record is for the comma between them. The first record goes in
            // whatever its size, or one above kMaxBatchBytes would block the queue for good.
            for (size_t k = 0, bytes = 0; k < queue.size() && batch.size() < kBatch; ++k) {
                bytes += queue[k].json.size() + 1;
                if (!batch.empty() && bytes > kMaxBatchBytes)
                    break;
                // Copied, not moved: the queue keeps each record until the server has dealt with
                // it, so a failed try loses nothing.
                batch.push_back(queue[k]);
            }
            // Submit may append meanwhile, but only this thread removes from the front, so
            // batch[k] is still queue[k] when the lock is taken again.
            guard.unlock();

            std::string error;
            PlantDatabase::Result result;
            bool ok = true;
            if (!db) {
                PlantDatabase::Limits limits{kStatementLimit, &abort, [this](const std::string& text) { Tell(text); }};
                db = PlantDatabase::Open(url, error, limits);
                ok = db != nullptr;
            }
            if (db && !batch.empty()) {
                ok = db->Insert(batch, result, error);
                // A failure that leaves the connection standing keeps it for the next try.
                if (!ok && db->Lost())
                    db.reset();
            }

            guard.lock();
            // What the server dealt with leaves the queue, even when it failed
            // behind it; a record it refused never holds those behind it.
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(result.done));
            for (const auto& refused : result.refused) {
                ++unfit;
                if (firstRefusal.empty())
                    firstRefusal = "the server refused one: " + refused.reason;
            }
            for (size_t k = 0; k < result.done; ++k)
                placeOfId.erase(batch[k].id);
            guard.unlock();
            for (const auto& refused : result.refused)
                Tell("the server refused the record " + batch[refused.index].id + " (" + refused.reason
                     + "): it stays in the log only");
            for (const size_t k : result.differing)
                Tell("the database holds another record under the id " + batch[k].id + "; the stored one stays as it is");
            guard.lock();
            if (ok) {
                problem.clear();
                backOff = kFirstBackOff;
                nextTry = Clock::now();
                guard.unlock();
                if (away)
                    Tell(MaskDatabaseUrl(url) + " takes records again");
                away = false;
                guard.lock();
                continue;
            }
            // Compared before `problem` is overwritten, so a repeated failure is told once and a
            // new reason is told again.
            const bool changed = problem != error;
            // Given up at the end: the reason before it is the one to tell.
            if (!(abort && !problem.empty()))
                problem = error;
            nextTry = Clock::now() + backOff;
            // The pauses run 1, 2, 4, 8, then 10 s each, until a success sets them back to 1 s.
            backOff = std::min<Clock::duration>(backOff * 2, kLongestBackOff);
            if (stopping)
                break; // the last try failed: what waits stays in the log
            guard.unlock();
            if (!away || changed)
                Tell("cannot send to " + MaskDatabaseUrl(url) + ": " + error + "; records wait in the log");
            away = true;
            guard.lock();
        }
        // Both ways out of the loop hold the lock, so Finish cannot miss this change between its
        // check and its sleep.
        done = true;
        guard.unlock();
        wake.notify_all();
    }
};

RecordForwarder::RecordForwarder(std::unique_ptr<Impl> impl) : m(std::move(impl)) {}

// Checks the URL only. An unreachable server is no failure here; it shows later through Problem
// and the notices.
std::unique_ptr<RecordForwarder> RecordForwarder::Start(const std::string& url, Notice notice, std::string& error)
{
    if (!CheckDatabaseUrl(url, error)) {
        error = "--db " + MaskDatabaseUrl(url) + ": " + error;
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->url = url;
    impl->notice = std::move(notice);
    // The raw pointer stays good: moving the unique_ptr leaves the Impl where it is.
    impl->thread = std::thread([raw = impl.get()] { raw->Run(); });
    return std::unique_ptr<RecordForwarder>(new RecordForwarder(std::move(impl)));
}

RecordForwarder::~RecordForwarder()
{
    Finish(std::chrono::milliseconds(0));
}

void RecordForwarder::Submit(const std::string& line, size_t place)
{
    LogRecord record;
    std::string reason;
    if (!ParseLogRecord(line, record, reason)) {
        {
            std::lock_guard guard(m->lock);
            ++m->submitted;
            ++m->unfit;
            if (m->firstRefusal.empty())
                m->firstRefusal = "one is not fit for the database: " + reason;
        }
        m->Tell("a record is not fit for the database (" + reason + "): it stays in the log only");
        return;
    }
    {
        std::lock_guard guard(m->lock);
        // The id is read here before the record is moved into the queue.
        m->placeOfId[record.id] = place;
        m->queue.push_back(std::move(record));
        ++m->submitted;
    }
    m->wake.notify_all();
}

size_t RecordForwarder::Submitted() const
{
    std::lock_guard guard(m->lock);
    return m->submitted;
}

size_t RecordForwarder::Waiting() const
{
    std::lock_guard guard(m->lock);
    return m->queue.size();
}

size_t RecordForwarder::Refused() const
{
    std::lock_guard guard(m->lock);
    return m->unfit;
}

std::map<size_t, size_t> RecordForwarder::WaitingByPlace() const
{
    std::lock_guard guard(m->lock);
    std::map<size_t, size_t> waiting;
    for (const auto& record : m->queue) {
        const auto at = m->placeOfId.find(record.id);
        // An id without an entry counts under place 0.
        ++waiting[at == m->placeOfId.end() ? 0 : at->second];
    }
    return waiting;
}

std::string RecordForwarder::Problem() const
{
    std::lock_guard guard(m->lock);
    return m->problem;
}

std::string RecordForwarder::FirstRefusal() const
{
    std::lock_guard guard(m->lock);
    return m->firstRefusal;
}

std::string RecordForwarder::MaskedUrl() const
{
    return MaskDatabaseUrl(m->url);
}

size_t RecordForwarder::Finish(std::chrono::milliseconds grace)
{
    // Already joined by an earlier call, as when the destructor follows an explicit Finish.
    if (!m->thread.joinable())
        return Waiting();
    {
        std::lock_guard guard(m->lock);
        m->stopping = true;
    }
    m->wake.notify_all();
    // The thread ends by itself when all is sent or its last try failed; past
    // the grace time whatever it waits for is given up.
    const auto deadline = Clock::now() + grace;
    {
        std::unique_lock guard(m->lock);
        m->wake.wait_until(guard, deadline, [&] { return m->done; });
    }
    // Set only after the grace time or the thread's end; a socket wait still running notices it
    // within about 100 ms.
    m->abort = true;
    m->thread.join();
    return Waiting();
}
