#include "skills/call_runner.hpp"

#include "python/modules.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace dz::skills {

namespace {

using Clock = std::chrono::steady_clock;

// An idle worker that has had nothing to do for this long ends.
constexpr auto kIdleWorkerLife = std::chrono::seconds(60);

thread_local CallContext t_context;

struct Job {
    std::function<void()> work;
    CallContext context;
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
    bool abandoned = false;      // the caller stopped waiting
    bool interrupt_sent = false; // the caller has raised the interruption (the worker waits for it)
    unsigned long thread_id = 0;
    std::exception_ptr error;
};

struct Pool {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Job>> queue;
    int idle = 0;
    int abandoned = 0;
};

// Detached workers use it until the process ends, so it is never destroyed.
Pool& pool() {
    static Pool* p = new Pool();
    return *p;
}

void run_job(const std::shared_ptr<Job>& job) {
    {
        std::lock_guard lk(job->mu);
        if (job->abandoned) return; // the caller gave up before a worker was free
        job->started = true;
        job->thread_id = static_cast<unsigned long>(pthread_self());
    }
    t_context = job->context;
    std::exception_ptr error;
    try {
        job->work();
    } catch (...) {
        error = std::current_exception();
    }
    t_context = CallContext{};
    std::unique_lock lk(job->mu);
    job->error = error;
    job->done = true;
    job->cv.notify_all();
}

// Answers whether the worker may take more work: a worker whose caller gave up first waits until the
// interruption aimed at it was raised (so that its thread id cannot meet another thread's) and ends.
bool finish_job(const std::shared_ptr<Job>& job) {
    std::unique_lock lk(job->mu);
    if (!job->abandoned) return true;
    job->cv.wait(lk, [&] { return job->interrupt_sent; });
    return false;
}

void worker_loop() {
    pthread_setname_np(pthread_self(), "skill-call");
    Pool& p = pool();
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lk(p.mu);
            ++p.idle;
            bool got = p.cv.wait_for(lk, kIdleWorkerLife, [&] { return !p.queue.empty(); });
            --p.idle;
            if (!got) return;
            job = std::move(p.queue.front());
            p.queue.pop_front();
        }
        run_job(job);
        if (!finish_job(job)) {
            std::lock_guard lk(p.mu);
            --p.abandoned;
            return;
        }
    }
}

void submit(std::shared_ptr<Job> job) {
    Pool& p = pool();
    bool spawn = false;
    {
        std::lock_guard lk(p.mu);
        p.queue.push_back(std::move(job));
        spawn = p.idle < static_cast<int>(p.queue.size());
    }
    if (spawn)
        std::thread(worker_loop).detach();
    else
        p.cv.notify_one();
}

} // namespace

CallContext current_call_context() {
    return t_context;
}

bool run_bounded(const std::function<void()>& work, double timeout_sec, bool in_load) {
    auto job = std::make_shared<Job>();
    job->work = work;
    job->context = t_context;
    job->context.depth += 1;
    job->context.in_load = job->context.in_load || in_load;
    submit(job);

    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(timeout_sec > 0 ? timeout_sec : 0.001));
    unsigned long thread_id = 0;
    {
        std::unique_lock lk(job->mu);
        if (job->cv.wait_until(lk, deadline, [&] { return job->done; })) {
            if (job->error) std::rethrow_exception(job->error);
            return true;
        }
        job->abandoned = true;
        thread_id = job->started ? job->thread_id : 0;
    }
    {
        std::lock_guard lk(pool().mu);
        ++pool().abandoned;
    }
    // Outside every lock: raising the interruption takes the GIL.
    if (thread_id) python::interrupt_thread(thread_id);
    {
        std::lock_guard lk(job->mu);
        job->interrupt_sent = true;
        job->cv.notify_all();
    }
    return false;
}

RunnerCounts runner_counts() {
    std::lock_guard lk(pool().mu);
    return RunnerCounts{pool().idle, pool().abandoned};
}

} // namespace dz::skills
