#pragma once
// Its own header so that the client (http.hpp) and the loop that drives its transfers
// (transfer_loop.hpp) both take it without including each other.

namespace cv::http {

// Who waits on a transfer, which decides its turn on the one transfer loop (transfer_loop.hpp).
enum class TransferClass {
  // What the user's own action asks for and waits to see: subscribing, an article's page and
  // images, the AI, sync. Goes on the wire before any queued bulk transfer, has wire slots kept
  // for it, and its bodies have a room of their own.
  User,
  // Work by the hundred that nobody watches one by one: an import, refresh-all, prefetch, logos.
  Bulk,
};

}  // namespace cv::http
