/*
 * Chooses the runtime and the bulk HTTP client for a state, using process-wide ones where the
 * state's pointers are unset.
 */
#include "app/app_state.hpp"

#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace cv {

rt::Runtime& runtime_of(const AppState& state) { return state.runtime ? *state.runtime : rt::Runtime::global(); }

const http::Client& bulk_client_of(const AppState& state) {
  if (state.bulk_http_client) return *state.bulk_http_client;
  // Built on the first call that needs it, then shared by later ones.
  static const http::Client fallback(http::ClientOptions{.transfer_class = http::TransferClass::Bulk});
  return fallback;
}

}  // namespace cv
