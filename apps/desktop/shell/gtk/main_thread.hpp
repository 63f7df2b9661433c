#pragma once
// Getting work onto the GTK thread, where every GTK and WebKit object lives.
#include <glib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace corvella {

// Queues f for the GTK thread's event loop and returns at once. Always queued: an invoke would
// run f on the calling thread whenever no loop holds the context, as before the loop has started.
inline void post_to_main(std::function<void()> f) {
  auto* boxed = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs f on the GTK thread and waits for its result (dialogs from worker threads).
template <class F>
auto on_main_and_wait(F f) -> decltype(f()) {
  using R = decltype(f());
  struct Job {
    F f;
    std::optional<R> result;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  } job{std::move(f), {}, {}, {}, false};
  if (g_main_context_is_owner(g_main_context_default())) return job.f();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        R r = j->f();
        std::lock_guard lock(j->m);
        j->result = std::move(r);
        j->done = true;
        j->cv.notify_one();
        return G_SOURCE_REMOVE;
      },
      &job, nullptr);
  std::unique_lock lock(job.m);
  job.cv.wait(lock, [&] { return job.done; });
  return std::move(*job.result);
}

}  // namespace corvella
