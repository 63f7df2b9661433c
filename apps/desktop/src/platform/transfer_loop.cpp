#include "platform/transfer_loop.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/name_lookup.hpp"
#include "platform/quitting.hpp"

namespace cv::http {
namespace {

// Open files kept out of the transfers' reach: the database and its journal, the log files, the
// bridge's clients, the window's web view and what the libraries open for themselves.
constexpr std::size_t kReservedFiles = 256;
// A transfer holds its socket, a second one while it tries both address families, and the
// wake-up pair of libcurl's own lookup where that still makes one (through a proxy).
constexpr std::size_t kFilesPerTransfer = 3;
constexpr std::size_t kMinTransfers = 16;
// Of the wire, the share that bulk transfers never take (one in eight, at least two): a transfer
// the user asked for starts at once even while an import's silent hosts hold all the rest.
constexpr std::size_t kUserShare = 8;
constexpr std::size_t kMinUserSlots = 2;
// Bulk transfers put on the wire in one turn of the loop: libcurl starts every transfer added in
// one call, so an import's thousands would hold the loop, and the user's transfers behind it,
// for seconds of connects.
constexpr std::size_t kBulkPerTurn = 64;
constexpr std::size_t kMaxTransfers = 4096;
// While a transfer of the user's is asked for or under way, bulk transfers take in at most this
// much body in one turn of the loop between them, the oldest first (a compressed body is charged
// for what its decoder reads and decodes at every stage): a read of a compression bomb decodes to
// a thousand times itself, a chain of codings pushes megabytes through its stages before its first
// byte comes out, a fast endless body fills megabytes a turn, and a turn in which hundreds of them
// do holds the user's transfer for seconds. Without one of the user's waiting (or the quit), every
// read is taken whole, as it comes.
constexpr std::size_t kBulkBodyPerTurn = 1u << 20;
// A lookup of our own holds its thread and the socket of its query until getaddrinfo returns.
// A quarter of the files go to lookups: names that stall by the thousand then leave the rest to
// the transfers on the wire, and the lookups' threads stay few.
constexpr std::size_t kFilesPerLookup = 1;
constexpr std::size_t kLookupShare = 4;
constexpr std::size_t kMinLookups = 4;
constexpr std::size_t kMaxLookups = 256;
// Connections kept open between transfers, for a second request to the same host.
constexpr long kIdleConnections = 64;
// How often the time limits are looked at while transfers run.
constexpr std::chrono::milliseconds kTimerGrain{50};

LoopCapacity capacity_from_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return {.transfers = kMaxTransfers, .lookups = kMaxLookups};
  const std::size_t files = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t left = files > 2 * kReservedFiles ? files - kReservedFiles : files / 2;
  const std::size_t lookups = std::clamp(left / kLookupShare / kFilesPerLookup, kMinLookups, kMaxLookups);
  const std::size_t for_transfers = left - std::min(left, lookups * kFilesPerLookup);
  return {.transfers = std::clamp(for_transfers / kFilesPerTransfer, kMinTransfers, kMaxTransfers),
          .lookups = lookups};
}

std::size_t class_index(TransferClass c) { return c == TransferClass::User ? 0 : 1; }

// The queues transfers wait in, in the order their turns come: the user's own, those one action
// of the user's asks for by the many (an article's images), then bulk ones.
enum Queue : std::size_t { kUserQueue, kManyQueue, kBulkQueue, kQueues };
constexpr Queue kQueueOrder[] = {kUserQueue, kManyQueue, kBulkQueue};

Queue queue_of(const LoopTransfer& t) {
  if (t.transfer_class == TransferClass::Bulk) return kBulkQueue;
  return t.one_of_many ? kManyQueue : kUserQueue;
}

}  // namespace

class TransferLoop {
 public:
  // Never destroyed: transfers may still end, and shares be given back, while statics go.
  static TransferLoop& get() {
    static auto* loop = new TransferLoop(capacity_from_limit());
    return *loop;
  }

  explicit TransferLoop(LoopCapacity capacity)
      : capacity_(capacity.transfers),
        bulk_capacity_(capacity_ - std::min(capacity_ - 1, user_slots(capacity_))),
        many_wire_kept_(std::max<std::size_t>(user_slots(capacity_) / 2, 1)),
        lookups_(capacity.lookups, [this] { curl_multi_wakeup(multi_); }, std::move(capacity.resolve)),
        rooms_{Room{capacity.user_body_room}, Room{capacity.body_room}} {
    const std::size_t user_lookups = user_slots(capacity.lookups);
    lookups_kept_[kUserQueue] = 0;
    lookups_kept_[kManyQueue] = std::max<std::size_t>(user_lookups / 2, 1);
    lookups_kept_[kBulkQueue] = user_lookups;
    global_init();
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    // Only this thread uses the share: TLS sessions are kept for the next transfer to a host.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(capacity_));
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::min<long>(kIdleConnections, static_cast<long>(capacity_)));
    rt::on_quitting([this] { curl_multi_wakeup(multi_); });
    std::thread([this] { run(); }).detach();
  }

  void submit(std::unique_ptr<LoopTransfer> t) {
    t->loop_ = this;
    if (t->transfer_class == TransferClass::User) users_pending_.fetch_add(1);
    {
      std::lock_guard lock(inbox_mutex_);
      inbox_.push_back(std::move(t));
    }
    inbox_came_.notify_one();
    curl_multi_wakeup(multi_);
  }

  // Loop thread (from a write callback).
  bool take_room(LoopTransfer& t, std::size_t bytes) {
    Room& room = room_of(t);
    // The oldest transfer of the room on the wire never waits for it while bodies already
    // received could still be given back; otherwise bodies that all wait for each other could
    // fill it.
    const bool oldest = room.holders.empty() || room.holders.begin()->first >= t.seq_;
    bool fits;
    {
      std::lock_guard lock(room_mutex_);
      fits = room.in_flight + room.done + bytes <= room.limit || (oldest && room.done < room.limit);
      if (fits) room.in_flight += bytes;
    }
    room.holders.emplace(t.seq_, &t);
    if (fits) {
      t.room_held_ += bytes;
      return true;
    }
    if (!t.paused_since_) {
      t.paused_since_ = Clock::now();
      room.paused.emplace(t.seq_, &t);
    }
    return false;
  }

  // Loop thread (from a write callback).
  bool hold_decoder_room(LoopTransfer& t, std::size_t bytes) {
    if (bytes > t.decoder_room_) {
      const std::size_t more = bytes - t.decoder_room_;
      if (!take_room(t, more)) return false;
      t.room_held_ -= more;  // the decoder's, given back as the transfer ends, not with its body
    } else if (bytes < t.decoder_room_) {
      release_decoder_room(t, t.decoder_room_ - bytes);
    }
    t.decoder_room_ = bytes;
    return true;
  }

  // Any thread.
  void give_back(std::size_t bytes, TransferClass of) {
    {
      std::lock_guard lock(room_mutex_);
      Room& room = rooms_[class_index(of)];
      room.done -= std::min(room.done, bytes);
    }
    room_freed_.store(true);
    curl_multi_wakeup(multi_);
  }

  // Loop thread: whether bulk transfers may take in more in this turn. At the quit they give way
  // too: the turn would hold up every transfer's answer, and no body is wanted any more.
  bool may_take_in() const {
    return turn_taken_ < kBulkBodyPerTurn || (users_pending_.load() == 0 && !rt::quitting());
  }

  // Loop thread (from a write callback).
  bool give_way(LoopTransfer& t, std::size_t taken) {
    if (t.transfer_class != TransferClass::Bulk) return false;
    turn_taken_ += taken;
    if (may_take_in()) return false;
    if (!t.gave_way_since_) {
      t.gave_way_since_ = Clock::now();
      gave_way_.emplace(t.seq_, &t);
    }
    return true;
  }

 private:
  // One class's room for bodies: what its transfers hold, and those that wait for it.
  struct Room {
    explicit Room(std::size_t bytes) : limit(bytes) {}
    const std::size_t limit;
    std::size_t in_flight = 0;  // bodies still arriving; under room_mutex_
    std::size_t done = 0;       // bodies received and still held; under room_mutex_
    // The loop thread's own, by age.
    std::map<std::uint64_t, LoopTransfer*> paused;
    std::map<std::uint64_t, LoopTransfer*> holders;  // on the wire and holding or wanting room
    std::uint64_t last_oldest = 0;
  };

  // Of the wire or of the lookups, the share kept for the user's transfers.
  static std::size_t user_slots(std::size_t slots) { return std::max(slots / kUserShare, kMinUserSlots); }

  // The time that counts against a transfer's limits: on the wire, less its pauses, and what
  // it waited for a lookup slot before.
  Clock::duration elapsed(const LoopTransfer& t, Clock::time_point now) const {
    Clock::duration paused = t.paused_for_;
    if (t.paused_since_) paused += now - *t.paused_since_;
    if (t.gave_way_since_) paused += now - *t.gave_way_since_;
    return now - t.admitted_ - paused + t.slot_waited_;
  }

  static bool past_limits(const LoopTransfer& t, Clock::duration spent) {
    if (!t.head_done && t.head && spent >= *t.head) return true;
    return t.whole.count() > 0 && spent >= t.whole;
  }

  bool expired(const LoopTransfer& t, Clock::time_point now) const { return past_limits(t, elapsed(t, now)); }

  Room& room_of(const LoopTransfer& t) { return rooms_[class_index(t.transfer_class)]; }

  void release_decoder_room(LoopTransfer& t, std::size_t bytes) {
    Room& room = room_of(t);
    {
      std::lock_guard lock(room_mutex_);
      room.in_flight -= std::min(room.in_flight, bytes);
    }
    room_freed_.store(true);
  }

  void take_inbox() {
    std::lock_guard lock(inbox_mutex_);
    while (!inbox_.empty()) {
      std::unique_ptr<LoopTransfer> t = std::move(inbox_.front());
      inbox_.pop_front();
      waiting_[queue_of(*t)].push_back(std::move(t));
    }
  }

  // Bulk transfers never take the lookup slots kept for the user's, and the user's by the many
  // leave part of those to the user's others.
  bool lookup_slot_free(Queue q) const { return lookups_.slot_free(lookups_kept_[q]); }

  // Whether the transfer needs a lookup that is neither answered nor under way.
  bool needs_new_lookup(const LoopTransfer& t) {
    const auto target = lookup_target(t.url);
    return target && !lookups_.cached(target->host) && !lookups_.running(target->host);
  }

  // Whether the queue's transfers have room on the wire now.
  bool wire_room(Queue q) const {
    if (active_.size() >= capacity_) return false;
    if (q == kBulkQueue) return on_wire_[q] < bulk_capacity_;
    return q == kUserQueue || active_.size() + many_wire_kept_ < capacity_;
  }

  // Whether a waiting transfer of the queue may go on the wire now.
  bool may_start(Queue q) const {
    if (!wire_room(q)) return false;
    return !waiting_[q].empty() ||
           (!for_lookup_[q].empty() && (lookup_slot_free(q) || lookups_changed_[q]));
  }

  // The user's transfers first, whenever they came.
  void admit() {
    for (Queue q : kQueueOrder) admit(q);
  }

  void admit(Queue q) {
    auto& waiting = waiting_[q];
    auto& for_lookup = for_lookup_[q];
    std::size_t started = 0;
    const auto more = [&] { return wire_room(q) && (q != kBulkQueue || started < kBulkPerTurn); };
    // A name looked up or answered since they began to wait for a slot needs none of its own:
    // they go on with that lookup.
    if (lookups_changed_[q] && more()) {
      std::deque<std::unique_ptr<LoopTransfer>> still;
      for (auto& t : for_lookup) {
        if (more() && !needs_new_lookup(*t)) {
          ++started;
          put_on_wire(std::move(t));
        } else {
          still.push_back(std::move(t));
        }
      }
      for_lookup.swap(still);
      turn_comes(for_lookup);
      // Those left are looked at again when the wire has room.
      lookups_changed_[q] = !more() && !for_lookup.empty();
    }
    while (more()) {
      std::unique_ptr<LoopTransfer> t;
      // Those that waited for a lookup's slot go first as one comes free.
      if (!for_lookup.empty() && lookup_slot_free(q)) {
        t = std::move(for_lookup.front());
        for_lookup.pop_front();
        turn_comes(for_lookup);
      } else if (!waiting.empty()) {
        t = std::move(waiting.front());
        waiting.pop_front();
        // It waits off the wire, in line for a slot; those behind it may go on.
        if (!lookup_slot_free(q) && needs_new_lookup(*t)) {
          for_lookup.push_back(std::move(t));
          turn_comes(for_lookup);
          continue;
        }
      } else {
        break;
      }
      ++started;
      put_on_wire(std::move(t));
    }
  }

  // The first in line for a lookup slot has its turn: its wait counts against its time-outs
  // from now. Those behind it wait with their time standing still, as for the wire, so that an
  // import's names behind stalled ones do not spend their time-outs all together before their
  // turn has come.
  static void turn_comes(std::deque<std::unique_ptr<LoopTransfer>>& line) {
    if (!line.empty() && !line.front()->slot_wait_since_) line.front()->slot_wait_since_ = Clock::now();
  }

  void put_on_wire(std::unique_ptr<LoopTransfer> t) {
    LoopTransfer* raw = t.get();
    const auto now = Clock::now();
    if (raw->slot_wait_since_) raw->slot_waited_ += now - *std::exchange(raw->slot_wait_since_, std::nullopt);
    if (!raw->prepare()) return end_unstarted(std::move(t), CURLE_FAILED_INIT);
    raw->seq_ = ++next_seq_;
    raw->admitted_ = now;
    raw->active_ = true;
    ++on_wire_[queue_of(*raw)];
    active_.emplace(raw, std::move(t));
    go_on(raw);
  }

  void set_own_options(LoopTransfer* raw) {
    curl_easy_setopt(raw->easy, CURLOPT_SHARE, share_);
    // A lookup libcurl still makes itself (through a proxy) and a time-out cuts short is left to
    // end by itself, not waited for.
    curl_easy_setopt(raw->easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(raw->easy, CURLOPT_PRIVATE, raw);
  }

  // An admitted transfer's next step: its name's lookup, or libcurl.
  void go_on(LoopTransfer* raw) {
    set_own_options(raw);
    const auto target = lookup_target(raw->url);
    if (!target) return to_curl(raw, nullptr);
    if (const std::string* addresses = lookups_.cached(target->host)) return to_curl(raw, &*target, *addresses);
    raw->lookup_host_ = target->host;
    lookup_waiters_.emplace(target->host, raw);
    if (lookups_.running(target->host)) return;
    if (!lookup_slot_free(queue_of(*raw))) {
      // A further hop of a transfer on the wire: it waits for a slot, its time counting.
      for_slot_[queue_of(*raw)].push_back(raw);
      return;
    }
    start_lookup(target->host);
  }

  void start_lookup(const std::string& host) {
    if (lookups_.start(host)) {
      for (bool& changed : lookups_changed_) changed = true;
      return;
    }
    // No thread for it: libcurl looks the name up itself, as it would without us.
    auto [from, to] = lookup_waiters_.equal_range(host);
    std::vector<LoopTransfer*> waiters;
    for (auto it = from; it != to; ++it) waiters.push_back(it->second);
    lookup_waiters_.erase(from, to);
    for (LoopTransfer* raw : waiters) {
      raw->lookup_host_.clear();
      to_curl(raw, nullptr);
    }
  }

  void to_curl(LoopTransfer* raw, const LookupTarget* target, const std::string& addresses = {}) {
    raw->resolve_.reset();
    if (target) {
      for (const std::string& entry : resolve_entries(*target, addresses)) {
        curl_slist* next = curl_slist_append(raw->resolve_.get(), entry.c_str());
        if (next == nullptr) return end_active(raw, LoopEnd::Done, CURLE_OUT_OF_MEMORY);
        (void)raw->resolve_.release();
        raw->resolve_.reset(next);
      }
    }
    curl_easy_setopt(raw->easy, CURLOPT_RESOLVE, raw->resolve_.get());
    if (curl_multi_add_handle(multi_, raw->easy) != CURLM_OK)
      return end_active(raw, LoopEnd::Done, CURLE_OUT_OF_MEMORY);
    raw->in_multi_ = true;
  }

  // The transfers that waited for a lookup that has ended go on, or end when the name has no
  // address; the slots freed go to those waiting for one.
  void take_lookups() {
    const std::vector<LookupAnswer> answers = lookups_.take_ended();
    if (!answers.empty())
      for (bool& changed : lookups_changed_) changed = true;
    for (const LookupAnswer& answer : answers) {
      auto [from, to] = lookup_waiters_.equal_range(answer.host);
      std::vector<LoopTransfer*> waiters;
      for (auto it = from; it != to; ++it) waiters.push_back(it->second);
      lookup_waiters_.erase(from, to);
      for (LoopTransfer* raw : waiters) {
        raw->lookup_host_.clear();
        for (auto& queue : for_slot_) std::erase(queue, raw);
        if (answer.addresses.empty()) {
          end_active(raw, LoopEnd::Done, CURLE_COULDNT_RESOLVE_HOST);
          continue;
        }
        // The port is the transfer's own: one name may be asked for on several.
        const auto target = lookup_target(raw->url);
        if (!target) to_curl(raw, nullptr);
        else to_curl(raw, &*target, answer.addresses);
      }
    }
    for (Queue q : kQueueOrder) {
      auto& queue = for_slot_[q];
      while (!queue.empty() && lookup_slot_free(q)) {
        LoopTransfer* raw = queue.front();
        queue.pop_front();
        if (!lookups_.running(raw->lookup_host_)) start_lookup(raw->lookup_host_);
      }
    }
  }

  void forget_lookup(LoopTransfer* raw) {
    if (raw->lookup_host_.empty()) return;
    auto [from, to] = lookup_waiters_.equal_range(raw->lookup_host_);
    for (auto it = from; it != to; ++it) {
      if (it->second != raw) continue;
      lookup_waiters_.erase(it);
      break;
    }
    for (auto& queue : for_slot_) std::erase(queue, raw);
    raw->lookup_host_.clear();
  }

  // libcurl ended a hop: the transfer ends with it, unless it ended well (or as its owner ended
  // it early) and the owner follows it with another.
  void hop_ended(LoopTransfer* raw, CURLcode result) {
    const bool well = result == CURLE_OK || (result == CURLE_WRITE_ERROR && raw->hop_ended_early);
    if (well && followed(raw)) return;
    end_active(raw, LoopEnd::Done, result);
  }

  // libcurl ended a hop well: the owner may follow it with another.
  bool followed(LoopTransfer* raw) {
    if (!raw->next_hop()) return false;
    curl_multi_remove_handle(multi_, raw->easy);
    raw->in_multi_ = false;
    if (!raw->prepare()) {
      end_active(raw, LoopEnd::Done, CURLE_FAILED_INIT);
      return true;
    }
    go_on(raw);
    return true;
  }

  void end_unstarted(std::unique_ptr<LoopTransfer> t, CURLcode code, LoopEnd how = LoopEnd::Done) {
    if (t->transfer_class == TransferClass::User) users_pending_.fetch_sub(1);
    t->ended(how, code, nullptr);
  }

  void end_active(LoopTransfer* raw, LoopEnd how, CURLcode code) {
    auto it = active_.find(raw);
    if (it == active_.end()) return;
    std::unique_ptr<LoopTransfer> t = std::move(it->second);
    active_.erase(it);
    --on_wire_[queue_of(*raw)];
    if (raw->in_multi_) curl_multi_remove_handle(multi_, raw->easy);
    raw->in_multi_ = false;
    forget_lookup(raw);
    Room& room = room_of(*raw);
    room.paused.erase(raw->seq_);
    room.holders.erase(raw->seq_);
    if (raw->transfer_class == TransferClass::User) users_pending_.fetch_sub(1);
    if (raw->gave_way_since_) gave_way_.erase(raw->seq_);
    // Its decoder goes with it.
    if (raw->decoder_room_ > 0) release_decoder_room(*raw, std::exchange(raw->decoder_room_, 0));
    std::shared_ptr<BodyShare> share;
    if (raw->room_held_ > 0) {
      {
        std::lock_guard lock(room_mutex_);
        room.in_flight -= std::min(room.in_flight, raw->room_held_);
        room.done += raw->room_held_;
      }
      share = std::make_shared<BodyShare>(raw->room_held_, raw->transfer_class, *this);
      raw->room_held_ = 0;
    }
    t->ended(how, code, std::move(share));
  }

  // Every transfer is answered at once; what libcurl holds for them is left as it is, for the
  // process's end to take: closing thousands of connections one by one would hold up the quit.
  void end_all_quitting() {
    take_inbox();
    for (auto* queues : {&for_lookup_, &waiting_}) {
      for (auto& queue : *queues) {
        while (!queue.empty()) {
          std::unique_ptr<LoopTransfer> t = std::move(queue.front());
          queue.pop_front();
          end_unstarted(std::move(t), CURLE_ABORTED_BY_CALLBACK, LoopEnd::Quitting);
        }
      }
    }
    for (auto& [raw, t] : active_) {
      t->ended(LoopEnd::Quitting, CURLE_ABORTED_BY_CALLBACK, nullptr);
      left_at_quit_.push_back(std::move(t));
    }
    active_.clear();
    for (std::size_t& n : on_wire_) n = 0;
    for (Room& room : rooms_) {
      room.paused.clear();
      room.holders.clear();
    }
    gave_way_.clear();
    // The lookups under way are left to end by themselves; their answers are never taken.
    lookup_waiters_.clear();
    for (auto& queue : for_slot_) queue.clear();
  }

  // Those that gave way go on, the oldest first, while the turn's share is not spent: all of
  // them once the user's transfers have ended.
  void resume_given_way() {
    const auto now = Clock::now();
    while (!gave_way_.empty() && may_take_in()) {
      LoopTransfer* t = gave_way_.begin()->second;
      gave_way_.erase(gave_way_.begin());
      t->paused_for_ += now - *t->gave_way_since_;
      t->gave_way_since_.reset();
      go_on_after_pause(t);
    }
  }

  // libcurl hands a paused transfer what it kept of its last read before it returns: what the
  // owner's callback refuses of it is the transfer's end, as when it refuses a read libcurl makes
  // itself (libcurl would otherwise go on, and end it well, its body cut short). False when it
  // has ended.
  bool go_on_after_pause(LoopTransfer* t) {
    const CURLcode refused = curl_easy_pause(t->easy, CURLPAUSE_CONT);
    if (refused == CURLE_OK) return true;
    hop_ended(t, refused);
    return false;
  }

  void resume_paused() {
    const bool freed = room_freed_.exchange(false);
    for (Room& room : rooms_) resume_paused(room, freed);
  }

  void resume_paused(Room& room, bool freed) {
    if (room.paused.empty()) return;
    const std::uint64_t oldest = room.holders.empty() ? 0 : room.holders.begin()->first;
    if (!freed && oldest == room.last_oldest) return;
    room.last_oldest = oldest;
    const auto now = Clock::now();
    // In age order; one that pauses again found no room, and the younger ones would not either.
    while (!room.paused.empty()) {
      LoopTransfer* t = room.paused.begin()->second;
      room.paused.erase(room.paused.begin());
      if (t->paused_since_) t->paused_for_ += now - *t->paused_since_;
      t->paused_since_.reset();
      if (!go_on_after_pause(t)) continue;
      if (t->paused_since_) break;
    }
  }

  void check_time_limits() {
    const auto now = Clock::now();
    if (now - last_check_ < kTimerGrain) return;
    last_check_ = now;
    std::vector<LoopTransfer*> late;
    for (auto& [raw, t] : active_)
      if (expired(*raw, now)) late.push_back(raw);
    for (LoopTransfer* raw : late)
      end_active(raw, raw->lookup_host_.empty() ? LoopEnd::TimedOut : LoopEnd::LookupTimedOut,
                 CURLE_OPERATION_TIMEDOUT);
    // The first in line for a lookup slot ends when its time is spent, however long the lookups
    // that hold the slots take, and the next one's turn comes.
    std::vector<std::unique_ptr<LoopTransfer>> spent;
    for (auto& line : for_lookup_) {
      while (!line.empty() && past_limits(*line.front(), slot_wait(*line.front(), now))) {
        spent.push_back(std::move(line.front()));
        line.pop_front();
        turn_comes(line);
      }
    }
    for (auto& t : spent) end_unstarted(std::move(t), CURLE_OPERATION_TIMEDOUT, LoopEnd::LookupTimedOut);
  }

  // What a transfer off the wire has waited for a lookup slot since its turn came.
  static Clock::duration slot_wait(const LoopTransfer& t, Clock::time_point now) {
    return t.slot_waited_ + (t.slot_wait_since_ ? now - *t.slot_wait_since_ : Clock::duration{});
  }

  // The earliest time at which a transfer off the wire runs out of time: the first in line of
  // each queue for a lookup slot, whose wait counts while no transfer may be on the wire at all.
  std::optional<Clock::time_point> next_slot_deadline(Clock::time_point now) const {
    std::optional<Clock::time_point> due;
    for (const auto& line : for_lookup_) {
      if (line.empty()) continue;
      const LoopTransfer& t = *line.front();
      std::optional<Clock::duration> limit;
      if (!t.head_done && t.head) limit = *t.head;
      if (t.whole.count() > 0) limit = limit ? std::min<Clock::duration>(*limit, t.whole) : Clock::duration(t.whole);
      if (!limit) continue;
      const Clock::time_point at = now + (*limit - slot_wait(t, now));
      if (!due || at < *due) due = at;
    }
    return due;
  }

  void run() {
    for (;;) {
      if (rt::quitting()) {
        end_all_quitting();
        // The multi handle is not polled again: its sockets are left as they are.
        std::unique_lock lock(inbox_mutex_);
        inbox_came_.wait(lock, [&] { return !inbox_.empty(); });
        continue;
      }
      {
        take_inbox();
        take_lookups();
        admit();
        turn_taken_ = 0;
        resume_paused();
        resume_given_way();
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
          if (msg->msg != CURLMSG_DONE) continue;
          char* priv = nullptr;
          curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
          hop_ended(reinterpret_cast<LoopTransfer*>(priv), msg->data.result);
        }
        check_time_limits();
        // Transfers ended here leave room on the wire for those waiting.
        if (std::ranges::any_of(kQueueOrder, [this](Queue q) { return may_start(q); })) continue;
      }
      // Idle, only a submission, a lookup's end, room given back or quitting wakes the loop, or
      // the time-out of one in line for a lookup slot.
      long wait_ms = 60'000;
      if (!active_.empty()) {
        long curl_ms = -1;
        curl_multi_timeout(multi_, &curl_ms);
        wait_ms = kTimerGrain.count();
        if (curl_ms >= 0) wait_ms = std::min(wait_ms, curl_ms);
        if (!gave_way_.empty()) wait_ms = 0;  // their next turn is due now
      }
      const auto now = Clock::now();
      if (const auto due = next_slot_deadline(now)) {
        // Not before the time limits are looked at again.
        const auto at = std::max(*due, last_check_ + kTimerGrain);
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
        wait_ms = std::min<long>(wait_ms, std::max<long>(ms, 0));
      }
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
  }

  const std::size_t capacity_;       // transfers on the wire at most
  const std::size_t bulk_capacity_;  // of them, bulk ones at most
  // Wire slots that the user's transfers by the many leave free, for the user's others.
  const std::size_t many_wire_kept_;
  // By queue: the lookup slots its transfers leave free.
  std::size_t lookups_kept_[kQueues] = {};
  CURLM* multi_ = nullptr;
  NameLookups lookups_;
  CURLSH* share_ = nullptr;

  std::mutex inbox_mutex_;
  std::deque<std::unique_ptr<LoopTransfer>> inbox_;  // under inbox_mutex_
  std::condition_variable inbox_came_;               // once quitting, the loop waits on this

  // The loop thread's own. By queue.
  std::deque<std::unique_ptr<LoopTransfer>> waiting_[kQueues];
  std::size_t on_wire_[kQueues] = {};
  std::unordered_map<LoopTransfer*, std::unique_ptr<LoopTransfer>> active_;
  // Not yet admitted: each needs a lookup of its own, and no slot was free for it. By queue, as
  // waiting_; and whether a lookup has started or ended since the queue was last looked through.
  std::deque<std::unique_ptr<LoopTransfer>> for_lookup_[kQueues];
  bool lookups_changed_[kQueues] = {};
  // Admitted and waiting for the lookup of their name, by name; and those of them whose lookup
  // waits for a slot, in order.
  std::unordered_multimap<std::string, LoopTransfer*> lookup_waiters_;
  std::deque<LoopTransfer*> for_slot_[kQueues];
  // Answered at the quit and never run again (see end_all_quitting).
  std::vector<std::unique_ptr<LoopTransfer>> left_at_quit_;
  std::uint64_t next_seq_ = 0;
  Clock::time_point last_check_{};

  std::mutex room_mutex_;
  // The user's room, then bulk's: bulk bodies never hold room the user's transfers wait for.
  Room rooms_[2];
  std::atomic<bool> room_freed_{false};
  std::atomic<std::size_t> users_pending_{0};  // the user's transfers submitted and not yet ended
  // The loop thread's own: the body bulk transfers took in this turn, and those that gave way, by age.
  std::size_t turn_taken_ = 0;
  std::map<std::uint64_t, LoopTransfer*> gave_way_;
};

BodyShare::~BodyShare() { loop_.give_back(bytes_, of_); }

bool LoopTransfer::take_room(std::size_t bytes) { return loop_->take_room(*this, bytes); }

bool LoopTransfer::give_way(std::size_t taken) { return loop_->give_way(*this, taken); }

bool LoopTransfer::hold_decoder_room(std::size_t bytes) { return loop_->hold_decoder_room(*this, bytes); }

void submit(std::unique_ptr<LoopTransfer> transfer) { TransferLoop::get().submit(std::move(transfer)); }

TransferLoop& start_loop(LoopCapacity capacity) { return *new TransferLoop(std::move(capacity)); }

void submit(TransferLoop& loop, std::unique_ptr<LoopTransfer> transfer) { loop.submit(std::move(transfer)); }

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace cv::http
