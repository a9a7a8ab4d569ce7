#include "core/Output.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace halvo {

struct OutputSink::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    size_t queuedBytes = 0;
    size_t maxQueued = 0;
    std::chrono::milliseconds gather{0};
    size_t dropped = 0;          // lines dropped since the reader last caught up
    bool writing = false;        // the thread holds a line it took from the queue
    bool failed = false;
    bool stopping = false;
    bool finished = false;       // the thread has left its loop
    std::function<void(int)> failure;
};

namespace {

// The most a sink writes at once.
constexpr size_t kGatheredBytes = 16 * 1024;

// Writes all of `text`; 0, or the errno of the write that failed.
int WriteWhole(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The caller made the descriptor non-blocking: wait for room.
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, -1) < 0 && errno != EINTR)
                return errno;
            continue;
        }
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        done += size_t(n);
    }
    return 0;
}

void WriterLoop(int fd, std::shared_ptr<OutputSink::Shared> s)
{
    std::unique_lock lock(s->mutex);
    for (;;) {
        s->changed.wait(lock, [&] { return !s->queue.empty() || s->dropped > 0 || s->stopping; });
        if (s->queue.empty() && s->dropped > 0 && !s->failed) {
            std::string note = "(" + std::to_string(s->dropped) + " line(s) not shown: the reader did not keep up)\n";
            s->queuedBytes += note.size();
            s->queue.push_back(std::move(note));
            s->dropped = 0;
        }
        if (s->queue.empty()) {
            if (s->stopping)
                break;
            continue;
        }
        // A sink that gathers lets more lines come before it writes, and then
        // writes them together: whole lines all the same, for a fraction of
        // the wake-ups.
        if (s->gather.count() > 0 && !s->stopping)
            s->changed.wait_for(lock, s->gather, [&] { return s->stopping; });
        std::string text;
        while (!s->queue.empty() && (text.empty() || text.size() + s->queue.front().size() <= kGatheredBytes)) {
            text += s->queue.front();
            s->queuedBytes -= s->queue.front().size();
            s->queue.pop_front();
        }
        s->writing = true;
        lock.unlock();
        const int error = s->failed ? 0 : WriteWhole(fd, text);
        lock.lock();
        s->writing = false;
        if (error != 0 && !s->failed) {
            s->failed = true;
            s->queue.clear();
            s->queuedBytes = 0;
            s->dropped = 0;
            std::function<void(int)> failure = s->failure;
            lock.unlock();
            if (failure)
                failure(error);
            lock.lock();
        }
        s->changed.notify_all();
    }
    s->finished = true;
    s->changed.notify_all();
}

} // namespace

OutputSink::OutputSink(int fd, size_t maxQueued, std::chrono::milliseconds gather)
    : shared_(std::make_shared<Shared>())
{
    shared_->maxQueued = maxQueued;
    shared_->gather = gather;
    std::thread(WriterLoop, fd, shared_).detach();
}

OutputSink::~OutputSink()
{
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->changed.notify_all();
    // A reader that never reads again keeps the thread in its write: the
    // thread then ends with the process, holding only its own share.
    shared_->changed.wait_for(lock, kFlushBound, [this] { return shared_->finished; });
}

void OutputSink::write(std::string text)
{
    std::lock_guard lock(shared_->mutex);
    if (shared_->failed || shared_->stopping)
        return;
    if (shared_->queuedBytes + text.size() > shared_->maxQueued) {
        ++shared_->dropped;
        return;
    }
    shared_->queuedBytes += text.size();
    shared_->queue.push_back(std::move(text));
    shared_->changed.notify_all();
}

bool OutputSink::failed() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->failed;
}

bool OutputSink::flush(std::chrono::milliseconds bound)
{
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, bound, [this] {
        return shared_->failed || (shared_->queue.empty() && !shared_->writing && shared_->dropped == 0);
    });
}

void OutputSink::onFailure(std::function<void(int)> failed)
{
    std::lock_guard lock(shared_->mutex);
    shared_->failure = std::move(failed);
}

// Never destroyed: a sink's thread may still report through standard error
// while the process ends. FlushStandardOutput, run at exit, empties them.
OutputSink& StandardOutput()
{
    static OutputSink* sink = new OutputSink(STDOUT_FILENO);
    return *sink;
}

OutputSink& StandardError()
{
    static OutputSink* sink = new OutputSink(STDERR_FILENO);
    return *sink;
}

void PrintLine(const QString& text)
{
    StandardOutput().write((EscapeControls(text) + u'\n').toStdString());
}

namespace {

std::atomic<bool> sayToTheJournal{false};

} // namespace

void SayToTheJournal()
{
    sayToTheJournal = true;
}

void Say(const QString& text)
{
    const QString before = sayToTheJournal ? QStringLiteral("<3>") : QStringLiteral("halvo-loader: ");
    StandardError().write((before + EscapeControls(text) + u'\n').toStdString());
}

void PrepareOutput()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::atexit(FlushStandardOutput);
}

void FlushStandardOutput()
{
    StandardOutput().flush(OutputSink::kFlushBound);
    StandardError().flush(OutputSink::kFlushBound);
}

} // namespace halvo
