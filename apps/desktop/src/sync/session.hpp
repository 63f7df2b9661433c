#pragma once
// Steps every sync command shares: the configuration read under the lock, the login check and
// the per-command client.
#include "app/app_state.hpp"
#include "sync/api_client.hpp"
#include "sync/sync_config.hpp"

namespace cv::sync {

inline SyncConfig load_config(AppState& state) {
  return state.db->with([](sqlite::Database& db) { return load_sync_config(db); });
}

// Loads, lets `change` edit, and saves the configuration in one hold of the lock.
template <class F>
void update_config(AppState& state, F&& change) {
  state.db->with([&](sqlite::Database& db) {
    SyncConfig c = load_sync_config(db);
    change(c);
    save_sync_config(c, db);
  });
}

inline void require_sign_in(const SyncConfig& c) {
  if (!c.signed_in()) throw cv::Error(kNotSignedIn);
}

// A fresh client for one command (30 s), with copies of the stored tokens when asked.
inline ApiClient make_client(const SyncConfig& c, bool with_tokens) {
  ApiClient client(ApiClientConfig{c.server_url, 30});
  if (with_tokens) client.set_tokens(c.access_token, c.refresh_token);
  return client;
}

}  // namespace cv::sync
