#pragma once
// Room in memory for parsing pages, shared by the whole process. A large page costs some hundreds
// of megabytes while its trees live, and the article pages opened and prefetched at once would
// add up: each parse first takes its share of the room (the most its budget lets it hold, as
// Document::parse gives it before the parser runs), waiting while the room is taken; once the
// parse has ended it keeps only what its tree holds, until the tree is gone. A long piece of work
// on a finished tree (an extraction, a note) then leaves the room to the parses beside it.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "formats/html.hpp"

namespace cv::rt {

// What all the parses holding room may take together, in bytes.
inline constexpr std::size_t kPageRoomBytes = 1'200'000'000;
// A share whose parse really took this much or more returns its memory to the system when it is
// cut down to its tree and when it ends. Handing it back costs as much as a parse of an ordinary
// page of a megabyte or two (every free page of the allocator's is given up, and the next parse
// faults them in again), so it is done where the parse really took that much, not wherever its
// budget would have let it.
inline constexpr std::size_t kTrimFrom = 256u << 20;

class PageRoom {
 public:
  explicit PageRoom(std::size_t capacity) : capacity_(capacity) {}
  PageRoom(const PageRoom&) = delete;
  PageRoom& operator=(const PageRoom&) = delete;

  // The process's room, of kPageRoomBytes.
  static PageRoom& process();

  // A share of the room; given back when the ticket goes.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : room_(other.room_), bytes_(other.bytes_), taken_(other.taken_) {
      other.room_ = nullptr;
    }
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { release(); }

    // Gives back what the share holds beyond `bytes` (nothing when it holds no more), once the
    // parse has ended and really took `taken_bytes` (Document::room_taken).
    void keep(std::size_t bytes, std::size_t taken_bytes);
    std::size_t bytes() const { return room_ ? bytes_ : 0; }
    // What the holder really took of the share, once known: memory is returned to the system
    // only when that reaches kTrimFrom. Until told, the whole share counts.
    void taken(std::size_t bytes) { taken_ = std::min(bytes, bytes_); }
    // Whether cutting down or ending this share returns memory to the system.
    bool hands_back() const { return room_ && taken_ >= kTrimFrom; }

   private:
    friend class PageRoom;
    Ticket(PageRoom* room, std::size_t bytes) : room_(room), bytes_(bytes), taken_(bytes) {}
    void release();
    PageRoom* room_ = nullptr;
    std::size_t bytes_ = 0;
    std::size_t taken_ = 0;
  };

  // Waits until `bytes` fit beside what others hold (a share larger than the whole room waits
  // for all of it), then takes them. Throws cv::Error(kQuitting) when the program starts to quit
  // meanwhile: a waiting parse must not keep its thread from the shutdown.
  Ticket enter(std::size_t bytes);
  // What Document::parse is given: before it parses, enters with the parse's share into
  // `ticket`, which the caller keeps for as long as the tree lives; once it has parsed, keeps
  // only what the tree holds.
  html::ParseRoom enter_into(Ticket& ticket) {
    return {[this, &ticket](std::size_t bytes) { ticket = enter(bytes); },
            [&ticket](std::size_t bytes, std::size_t taken) { ticket.keep(bytes, taken); }};
  }

  std::size_t in_use() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t used_ = 0;  // guarded by mutex_
  void give_back(std::size_t bytes);
};

}  // namespace cv::rt
