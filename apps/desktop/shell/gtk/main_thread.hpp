#pragma once
// Getting work onto the GTK thread, where every GTK and WebKit object lives.
#include <glib.h>

#include <functional>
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

}  // namespace corvella
