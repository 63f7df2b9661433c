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
constexpr std::size_t kMaxTransfers = 4096;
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

struct Capacity {
  std::size_t transfers;  // on the wire at once
  std::size_t lookups;    // running at once
};

Capacity capacity_from_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {kMaxTransfers, kMaxLookups};
  const std::size_t files = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t left = files > 2 * kReservedFiles ? files - kReservedFiles : files / 2;
  const std::size_t lookups = std::clamp(left / kLookupShare / kFilesPerLookup, kMinLookups, kMaxLookups);
  const std::size_t for_transfers = left - std::min(left, lookups * kFilesPerLookup);
  return {std::clamp(for_transfers / kFilesPerTransfer, kMinTransfers, kMaxTransfers), lookups};
}

}  // namespace

class TransferLoop {
 public:
  // Never destroyed: transfers may still end, and shares be given back, while statics go.
  static TransferLoop& get() {
    static auto* loop = new TransferLoop;
    return *loop;
  }

  void submit(std::unique_ptr<LoopTransfer> t) {
    {
      std::lock_guard lock(inbox_mutex_);
      inbox_.push_back(std::move(t));
    }
    inbox_came_.notify_one();
    curl_multi_wakeup(multi_);
  }

  // Loop thread (from a write callback).
  bool take_room(LoopTransfer& t, std::size_t bytes) {
    // The oldest transfer on the wire never waits for room while bodies already received could
    // still be given back; otherwise bodies that all wait for each other could fill it.
    const bool oldest = holders_.empty() || holders_.begin()->first >= t.seq_;
    bool fits;
    {
      std::lock_guard lock(room_mutex_);
      fits = in_flight_ + done_ + bytes <= kBodyRoomBytes || (oldest && done_ < kBodyRoomBytes);
      if (fits) in_flight_ += bytes;
    }
    holders_.emplace(t.seq_, &t);
    if (fits) {
      t.room_held_ += bytes;
      return true;
    }
    if (!t.paused_since_) {
      t.paused_since_ = Clock::now();
      paused_.emplace(t.seq_, &t);
    }
    return false;
  }

  // Any thread.
  void give_back(std::size_t bytes) {
    {
      std::lock_guard lock(room_mutex_);
      done_ -= std::min(done_, bytes);
    }
    room_freed_.store(true);
    curl_multi_wakeup(multi_);
  }

 private:
  explicit TransferLoop(Capacity capacity = capacity_from_limit())
      : capacity_(capacity.transfers), lookups_(capacity.lookups, [this] { curl_multi_wakeup(multi_); }) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    // Only this thread uses the share: TLS sessions are kept for the next transfer to a host.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(capacity_));
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::min<long>(kIdleConnections, static_cast<long>(capacity_)));
    rt::on_quitting([this] { curl_multi_wakeup(multi_); });
    std::thread([this] { run(); }).detach();
  }

  Clock::duration elapsed(const LoopTransfer& t, Clock::time_point now) const {
    Clock::duration paused = t.paused_for_;
    if (t.paused_since_) paused += now - *t.paused_since_;
    return now - t.admitted_ - paused;
  }

  bool expired(const LoopTransfer& t, Clock::time_point now) const {
    const auto spent = elapsed(t, now);
    if (!t.head_done && t.head && spent >= *t.head) return true;
    return t.whole.count() > 0 && spent >= t.whole;
  }

  void take_inbox() {
    std::lock_guard lock(inbox_mutex_);
    while (!inbox_.empty()) {
      waiting_.push_back(std::move(inbox_.front()));
      inbox_.pop_front();
    }
  }

  // Whether the transfer needs a lookup that is neither answered nor under way.
  bool needs_new_lookup(const LoopTransfer& t) {
    const auto target = lookup_target(t.url);
    return target && !lookups_.cached(target->host) && !lookups_.running(target->host);
  }

  void admit() {
    while (active_.size() < capacity_) {
      std::unique_ptr<LoopTransfer> t;
      // Those that waited for a lookup's slot go first as one comes free.
      if (!for_lookup_.empty() && lookups_.slot_free()) {
        t = std::move(for_lookup_.front());
        for_lookup_.pop_front();
      } else if (!waiting_.empty()) {
        t = std::move(waiting_.front());
        waiting_.pop_front();
        // It waits off the wire, its time not yet counting; those behind it may go on.
        if (!lookups_.slot_free() && needs_new_lookup(*t)) {
          for_lookup_.push_back(std::move(t));
          continue;
        }
      } else {
        break;
      }
      LoopTransfer* raw = t.get();
      if (!raw->prepare()) {
        end_unstarted(std::move(t), CURLE_FAILED_INIT);
        continue;
      }
      raw->seq_ = ++next_seq_;
      raw->admitted_ = Clock::now();
      raw->active_ = true;
      active_.emplace(raw, std::move(t));
      go_on(raw);
    }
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
    if (!lookups_.slot_free()) {
      // A further hop of a transfer on the wire: it waits for a slot, its time counting.
      for_slot_.push_back(raw);
      return;
    }
    start_lookup(target->host);
  }

  void start_lookup(const std::string& host) {
    if (lookups_.start(host)) return;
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
    for (const LookupAnswer& answer : lookups_.take_ended()) {
      auto [from, to] = lookup_waiters_.equal_range(answer.host);
      std::vector<LoopTransfer*> waiters;
      for (auto it = from; it != to; ++it) waiters.push_back(it->second);
      lookup_waiters_.erase(from, to);
      for (LoopTransfer* raw : waiters) {
        raw->lookup_host_.clear();
        std::erase(for_slot_, raw);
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
    while (!for_slot_.empty() && lookups_.slot_free()) {
      LoopTransfer* raw = for_slot_.front();
      for_slot_.pop_front();
      if (!lookups_.running(raw->lookup_host_)) start_lookup(raw->lookup_host_);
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
    std::erase(for_slot_, raw);
    raw->lookup_host_.clear();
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
    t->ended(how, code, nullptr);
  }

  void end_active(LoopTransfer* raw, LoopEnd how, CURLcode code) {
    auto it = active_.find(raw);
    if (it == active_.end()) return;
    std::unique_ptr<LoopTransfer> t = std::move(it->second);
    active_.erase(it);
    if (raw->in_multi_) curl_multi_remove_handle(multi_, raw->easy);
    raw->in_multi_ = false;
    forget_lookup(raw);
    paused_.erase(raw->seq_);
    holders_.erase(raw->seq_);
    std::shared_ptr<BodyShare> share;
    if (raw->room_held_ > 0) {
      {
        std::lock_guard lock(room_mutex_);
        in_flight_ -= std::min(in_flight_, raw->room_held_);
        done_ += raw->room_held_;
      }
      share = std::make_shared<BodyShare>(raw->room_held_);
      raw->room_held_ = 0;
    }
    t->ended(how, code, std::move(share));
  }

  // Every transfer is answered at once; what libcurl holds for them is left as it is, for the
  // process's end to take: closing thousands of connections one by one would hold up the quit.
  void end_all_quitting() {
    take_inbox();
    for (auto* queue : {&for_lookup_, &waiting_}) {
      while (!queue->empty()) {
        std::unique_ptr<LoopTransfer> t = std::move(queue->front());
        queue->pop_front();
        end_unstarted(std::move(t), CURLE_ABORTED_BY_CALLBACK, LoopEnd::Quitting);
      }
    }
    for (auto& [raw, t] : active_) {
      t->ended(LoopEnd::Quitting, CURLE_ABORTED_BY_CALLBACK, nullptr);
      left_at_quit_.push_back(std::move(t));
    }
    active_.clear();
    paused_.clear();
    holders_.clear();
    // The lookups under way are left to end by themselves; their answers are never taken.
    lookup_waiters_.clear();
    for_slot_.clear();
  }

  void resume_paused() {
    const bool freed = room_freed_.exchange(false);
    if (paused_.empty()) return;
    const std::uint64_t oldest = holders_.empty() ? 0 : holders_.begin()->first;
    if (!freed && oldest == last_oldest_) return;
    last_oldest_ = oldest;
    const auto now = Clock::now();
    // In age order; one that pauses again found no room, and the younger ones would not either.
    while (!paused_.empty()) {
      LoopTransfer* t = paused_.begin()->second;
      paused_.erase(paused_.begin());
      if (t->paused_since_) t->paused_for_ += now - *t->paused_since_;
      t->paused_since_.reset();
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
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
        resume_paused();
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
          if (msg->msg != CURLMSG_DONE) continue;
          char* priv = nullptr;
          curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
          auto* raw = reinterpret_cast<LoopTransfer*>(priv);
          if (msg->data.result == CURLE_OK && followed(raw)) continue;
          end_active(raw, LoopEnd::Done, msg->data.result);
        }
        check_time_limits();
        // Transfers ended here leave room on the wire for those waiting.
        if (active_.size() < capacity_ && (!waiting_.empty() || (!for_lookup_.empty() && lookups_.slot_free())))
          continue;
      }
      // Idle, only a submission or quitting wakes the loop.
      long wait_ms = 60'000;
      if (!active_.empty()) {
        long curl_ms = -1;
        curl_multi_timeout(multi_, &curl_ms);
        wait_ms = kTimerGrain.count();
        if (curl_ms >= 0) wait_ms = std::min(wait_ms, curl_ms);
      }
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
  }

  const std::size_t capacity_;
  CURLM* multi_ = nullptr;
  NameLookups lookups_;
  CURLSH* share_ = nullptr;

  std::mutex inbox_mutex_;
  std::deque<std::unique_ptr<LoopTransfer>> inbox_;  // under inbox_mutex_
  std::condition_variable inbox_came_;               // once quitting, the loop waits on this

  // The loop thread's own.
  std::deque<std::unique_ptr<LoopTransfer>> waiting_;
  std::unordered_map<LoopTransfer*, std::unique_ptr<LoopTransfer>> active_;
  // Not yet admitted: each needs a lookup of its own, and no slot was free for it.
  std::deque<std::unique_ptr<LoopTransfer>> for_lookup_;
  // Admitted and waiting for the lookup of their name, by name; and those of them whose lookup
  // waits for a slot, in order.
  std::unordered_multimap<std::string, LoopTransfer*> lookup_waiters_;
  std::deque<LoopTransfer*> for_slot_;
  // Answered at the quit and never run again (see end_all_quitting).
  std::vector<std::unique_ptr<LoopTransfer>> left_at_quit_;
  std::map<std::uint64_t, LoopTransfer*> paused_;   // by age
  std::map<std::uint64_t, LoopTransfer*> holders_;  // on the wire and holding or wanting room, by age
  std::uint64_t next_seq_ = 0;
  std::uint64_t last_oldest_ = 0;
  Clock::time_point last_check_{};

  std::mutex room_mutex_;
  std::size_t in_flight_ = 0;  // bodies still arriving; under room_mutex_
  std::size_t done_ = 0;       // bodies received and still held; under room_mutex_
  std::atomic<bool> room_freed_{false};
};

BodyShare::~BodyShare() { TransferLoop::get().give_back(bytes_); }

bool LoopTransfer::take_room(std::size_t bytes) { return TransferLoop::get().take_room(*this, bytes); }

void submit(std::unique_ptr<LoopTransfer> transfer) { TransferLoop::get().submit(std::move(transfer)); }

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace cv::http
