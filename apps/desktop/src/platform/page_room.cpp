#include "platform/page_room.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>

#include "formats/error.hpp"
#include "platform/quitting.hpp"

namespace cv::rt {

PageRoom& PageRoom::process() {
  static auto* room = new PageRoom(kPageRoomBytes);
  return *room;
}

PageRoom::Ticket& PageRoom::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    room_ = other.room_;
    bytes_ = other.bytes_;
    taken_ = other.taken_;
    other.room_ = nullptr;
  }
  return *this;
}

// The allocator keeps the small blocks a parse and a tree are made of for the thread that freed
// them, and the next large parse, on another thread, would take as much again beside them: a
// share that really took much hands its memory back to the system before it makes room, in part
// or whole.
void PageRoom::Ticket::keep(std::size_t bytes, std::size_t taken_bytes) {
  taken(taken_bytes);
  if (!room_ || bytes >= bytes_) return;
  if (hands_back()) malloc_trim(0);
  room_->give_back(bytes_ - bytes);
  bytes_ = bytes;
}

void PageRoom::Ticket::release() {
  if (!room_) return;
  if (hands_back()) malloc_trim(0);
  room_->give_back(bytes_);
  room_ = nullptr;
}

PageRoom::Ticket PageRoom::enter(std::size_t bytes) {
  bytes = std::min(bytes, capacity_);
  std::unique_lock lock(mutex_);
  // The quitting mark has no wake of its own here: look at it between short waits.
  while (used_ + bytes > capacity_) {
    if (quitting()) throw Error(kQuitting);
    freed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  used_ += bytes;
  return Ticket(this, bytes);
}

std::size_t PageRoom::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void PageRoom::give_back(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  freed_.notify_all();
}

}  // namespace cv::rt
