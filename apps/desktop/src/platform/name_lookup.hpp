#pragma once
// Name lookups of the transfer loop's own, on a bounded number of threads.
//
// libcurl's own resolver runs each lookup on a thread with a socket pair of its own, and a lookup
// cut short by a time-out goes on after its transfer has gone, with nobody counting what it
// holds: names whose lookup stalls then take every descriptor and thread the process has. Here a
// lookup holds a slot from its start until getaddrinfo really returns, whatever became of the
// transfers that asked for it, and no more lookups run than there are slots. The answer goes to
// libcurl as a CURLOPT_RESOLVE entry, so libcurl looks nothing up itself.
//
// All of it but the lookup threads runs on the transfer loop's thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cv::http {

// What a transfer to an address needs looked up: its host, and the port its entry is for.
struct LookupTarget {
  std::string host;
  std::string port;
};

// The name to look up before a transfer to url, or none: a literal IP address (libcurl reads it
// without a lookup), an address libcurl will refuse anyway, or a proxy configured in the
// environment, whose own name libcurl then looks up (the target's is the proxy's to look up), or
// an IDN name that libcurl cannot give in its ASCII form.
std::optional<LookupTarget> lookup_target(const std::string& url);

// A lookup's answer: the addresses as CURLOPT_RESOLVE lists them ("[::1],127.0.0.1"), empty when
// the name has none.
struct LookupAnswer {
  std::string host;
  std::string addresses;
};

// The CURLOPT_RESOLVE entries that hand the addresses of target to libcurl. They expire from
// libcurl's cache as its own answers do.
std::vector<std::string> resolve_entries(const LookupTarget& target, const std::string& addresses);

// Looks a name up, answering its addresses as LookupAnswer holds them. Runs on a lookup thread.
using Resolver = std::function<std::string(const std::string& host)>;

class NameLookups {
 public:
  // wake is called from a lookup thread when its lookup has ended; it must not block. Names are
  // looked up by resolve, or by the system's resolver (getaddrinfo) when it is empty.
  NameLookups(std::size_t slots, std::function<void()> wake, Resolver resolve = {});

  std::size_t slots() const { return slots_; }
  // Whether a slot is free beyond the `kept` ones.
  bool slot_free(std::size_t kept = 0) const { return running_.size() + kept < slots_; }
  bool running(const std::string& host) const { return running_.contains(host); }
  // A recent answer with addresses for host.
  const std::string* cached(const std::string& host);
  // Starts a lookup of host on a slot (there must be one free); false when no thread could start.
  bool start(const std::string& host);
  // The lookups ended since the last call; their slots are free again.
  std::vector<LookupAnswer> take_ended();

 private:
  struct Ended;
  struct Cached {
    std::string addresses;
    std::chrono::steady_clock::time_point until;
  };
  const std::size_t slots_;
  std::shared_ptr<Ended> ended_;
  std::unordered_set<std::string> running_;
  std::unordered_map<std::string, Cached> cache_;
  std::size_t cached_since_sweep_ = 0;
};

}  // namespace cv::http
