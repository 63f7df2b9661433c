#pragma once
// The one thread that drives every HTTP transfer of the process, through one libcurl multi handle.
//
// Thousands of transfers may be asked for at once (an import fetches every feed of its list
// together), so they are bounded by what the process has rather than by what is asked:
// - sockets: only as many transfers are on the wire at once as the open-file limit leaves room
//   for beside the database, the logs and the shells (read when the loop starts, after
//   raise_open_file_limit); the others wait their turn, and each one's time-outs count from when
//   its turn in its queue comes: as it starts on the wire, its name lookup included, or as it
//   is the first of its queue in line for a lookup slot;
// - name lookups: the loop makes them itself, on a bounded number of threads, and each one takes
//   its share of the open files until it really ends, even when its transfer timed out long
//   before (name_lookup.hpp); a transfer that needs a lookup waits its turn for one, and a share
//   of the slots is kept for the user's transfers;
// - memory: the bodies held in memory, and what their decoders hold, share a room, one for each
//   class of transfer; a transfer
//   that would overfill it pauses (its time-outs stand still meanwhile) until room is given
//   back, except the oldest one on the wire, which goes on while the bodies already finished
//   (received, not yet given back) do not fill the room by themselves, so that the room cannot
//   fill with bodies that all wait on each other;
// - the user first: a transfer of the user class (http::TransferClass) goes on the wire before
//   every waiting bulk one, a share of the wire is kept for it that bulk transfers never take,
//   and its bodies have a room of their own, so that bulk bodies never pause it; of that share,
//   the user's transfers that come by the many for one action (an article's images) leave part
//   to the user's other actions;
// - libcurl's rules: the multi handle, its connection cache and every easy handle are touched by
//   this thread alone.
// A stalled peer then holds a socket and no thread. Quitting ends every transfer at once.
//
// The states of a transfer, in order:
// - waiting: submitted, not yet on the wire (the wire is full, or the class's share of it); its
//   time does not count;
// - waiting for a lookup slot: its turn for the wire came, but its name needs a lookup and every
//   slot its class may take is held. It stays off the wire, in line. The first in line has this
//   wait counted against its time-outs, and the loop wakes when they run out, so lookups that
//   stall cannot hold it past them; those behind it wait with their time standing still, so
//   that names behind stalled ones keep their whole time-outs for their own turn. It needs no
//   slot of its own once another transfer's lookup of the same name is under way or answered:
//   it goes on with it;
// - looking up: on the wire, waiting for the lookup of its name (one lookup serves every
//   transfer to the name); a further hop of a redirect may wait here for a slot too;
// - on the wire: in libcurl's hands, connecting, sending or receiving;
// - paused for room: its body would overfill its class's room; its time stands still;
// - giving way: a bulk transfer that took its share of body for this turn of the loop while a
//   transfer of the user's waits (see kBulkBodyPerTurn); its time stands still;
// - ended: ended() has been called, at most once, with how it ended.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/transfer_class.hpp"

namespace cv::http {

using Clock = std::chrono::steady_clock;

// How a transfer ended.
enum class LoopEnd {
  Done,      // libcurl finished it; its code says how
  TimedOut,  // its head did not come in time, or the whole transfer took too long
  LookupTimedOut,  // its time ran out while its host's name was being looked up
  Quitting,  // the program is quitting
};

class TransferLoop;

// A share of the body room, given back when the last holder lets go of it.
class BodyShare {
 public:
  BodyShare(std::size_t bytes, TransferClass of, TransferLoop& loop) : bytes_(bytes), of_(of), loop_(loop) {}
  ~BodyShare();
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

 private:
  std::size_t bytes_;
  TransferClass of_;  // whose room it is in
  TransferLoop& loop_;
};

// One transfer as the loop sees it. The owner sets the time limits; when its turn comes, the loop
// has it make `easy` (every option but the share and the quick exit, which the loop sets), adds
// it to its multi handle, and calls ended() once, on the loop's thread, after taking it out (or
// without starting it, at the quit or when prepare failed). The object is destroyed by the loop
// right after ended() returns; the owner cleans up `easy`.
class LoopTransfer {
 public:
  virtual ~LoopTransfer() = default;

  CURL* easy = nullptr;
  // The address this transfer (or its next hop) goes to: the loop looks its host up first.
  std::string url;
  // Whole transfer, and until the response head; counted from its turn (see the states above).
  std::chrono::milliseconds whole{0};
  std::optional<std::chrono::milliseconds> head;
  bool head_done = false;  // set by the owner's header callback
  // Set by the owner's header callback as it ends a hop at its head on purpose (a redirect's body
  // is not waited for): the write error libcurl then ends the hop with is the hop's end.
  bool hop_ended_early = false;
  TransferClass transfer_class = TransferClass::User;
  // One of many transfers that one action of the user's asks for at once (http::Request).
  bool one_of_many = false;

  // Called on the loop thread as the transfer's turn comes, and again before each further hop:
  // makes (or resets) and sets up `easy`. False when it could not; must not throw.
  virtual bool prepare() = 0;
  // Called on the loop thread when libcurl ended a hop without an error (or as the owner ended
  // it early): true when the owner
  // follows it with another one (a redirect), having set `url` for it; must not throw. The hops
  // share the transfer's place on the wire and its time limits.
  virtual bool next_hop() { return false; }
  // Called on the loop thread; must not throw. `share` holds the room the body took.
  virtual void ended(LoopEnd how, CURLcode code, std::shared_ptr<BodyShare> share) = 0;

  // From the owner's write callback: room for `bytes` more of the body. False means the
  // transfer is paused: the callback returns CURL_WRITEFUNC_PAUSE and gets the bytes again later.
  // A refusal of them then ends the transfer with CURLE_WRITE_ERROR, as that of any read does.
  bool take_room(std::size_t bytes);
  // From the owner's write callback, as its body's decoder asks: room for what the decoder holds,
  // `bytes` in all from now on (fewer gives the rest back). It counts in the room of the
  // transfer's class beside the body, until the transfer ends. False means the transfer is
  // paused, as with take_room.
  bool hold_decoder_room(std::size_t bytes);
  // From the owner's write callback, before it takes in more of the body: `taken` bytes of work
  // on the body (kept, or read and decoded) were done since it last asked. True means the transfer gives way to the
  // others for this turn of the loop: the callback returns CURL_WRITEFUNC_PAUSE and gets the
  // read again at a later turn, its time-outs standing still meanwhile; a refusal of it then
  // ends the transfer as after a pause for room.
  bool give_way(std::size_t taken);

 private:
  friend class TransferLoop;
  TransferLoop* loop_ = nullptr;
  std::uint64_t seq_ = 0;
  Clock::time_point admitted_{};
  Clock::duration paused_for_{};
  std::optional<Clock::time_point> paused_since_;
  std::size_t room_held_ = 0;
  std::size_t decoder_room_ = 0;  // of the room, what its body's decoder holds
  bool active_ = false;
  std::optional<Clock::time_point> gave_way_since_;
  bool in_multi_ = false;
  std::string lookup_host_;  // set while it waits for the lookup of this name
  // Off the wire, waiting for a lookup slot since then; and what it waited so (it counts).
  std::optional<Clock::time_point> slot_wait_since_;
  Clock::duration slot_waited_{};
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolve_{nullptr, curl_slist_free_all};
};

// Hands the transfer to the process's loop (started on first use). Any thread.
void submit(std::unique_ptr<LoopTransfer> transfer);

// Sets libcurl up for the process, once; every later call does nothing. Any thread.
void global_init();

// Raises the soft open-file limit to the hard one. Called once at start, before any transfer.
void raise_open_file_limit();

// What the bodies held in memory may take together, in bytes: those of bulk transfers, and
// beside them those of the user's.
inline constexpr std::size_t kBodyRoomBytes = 256u << 20;
inline constexpr std::size_t kUserBodyRoomBytes = 64u << 20;

// What a loop may hold at once. The process's loop reads it from the open-file limit; a test
// makes a loop of its own with a few slots, to see each state without thousands of hosts.
struct LoopCapacity {
  std::size_t transfers;  // on the wire at once (at least four: the user's share is two)
  std::size_t lookups;    // name lookups running at once
  std::size_t body_room = kBodyRoomBytes;
  std::size_t user_body_room = kUserBodyRoomBytes;
  // Looks a name up, on a lookup thread, for as long as it takes (name_lookup.hpp); empty: the
  // system's resolver.
  std::function<std::string(const std::string& host)> resolve = {};
};

// A loop of its own, beside the process's one, started now. Never destroyed, as that one is not.
TransferLoop& start_loop(LoopCapacity capacity);
// Hands the transfer to the given loop. Any thread.
void submit(TransferLoop& loop, std::unique_ptr<LoopTransfer> transfer);

}  // namespace cv::http
