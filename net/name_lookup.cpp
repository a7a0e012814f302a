// The lookup thread and the wait for it; see net/name_lookup.h.
#include "net/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/line_split.h"

namespace mervo {

std::string TSocketAddress::IPText() const {
  // The buffer is zero-filled, so a family other than IPv4 or IPv6 yields "".
  char text[INET6_ADDRSTRLEN] = {};
  if (Family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
  } else if (Family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
  }
  return text;
}

int TSocketAddress::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (Family() == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

TNameAnswer SystemNameLookup(const TNameQuery& query) {
  addrinfo hints{};
  hints.ai_family = query.family;
  hints.ai_socktype = query.socketType;
  hints.ai_protocol = query.protocol;
  hints.ai_flags = query.flags;
  addrinfo* list = nullptr;
  TNameAnswer answer;
  answer.result = ::getaddrinfo(query.withNode ? query.node.c_str() : nullptr,
                                query.service.c_str(), &hints, &list);
  // errno is read straight after getaddrinfo, before freeaddrinfo can change it; it is only
  // meaningful for EAI_SYSTEM.
  answer.sysErrno = errno;
  // An address larger than the storage is not copied, so length stays 0 and the family reads
  // AF_UNSPEC even though result is 0.
  if (answer.result == 0 && list != nullptr && list->ai_addrlen <= sizeof(answer.address.storage)) {
    std::memcpy(&answer.address.storage, list->ai_addr, list->ai_addrlen);
    answer.address.length = list->ai_addrlen;
  }
  if (list != nullptr) ::freeaddrinfo(list);
  return answer;
}

bool AnsweredLocally(const TNameQuery& query) {
  return !query.withNode || IsIP4Literal(query.node) || IsIP6Literal(query.node);
}

namespace {

// What the caller and the lookup thread share; the last of the two to let go
// frees it.
struct TLookupState {
  std::mutex lock;
  std::condition_variable answered;
  bool done = false;
  TNameAnswer answer;
};

}  // namespace

TNameAnswer LookUpBounded(const TNameLookup& lookup, const TNameQuery& query,
                          const TDeadline& deadline, int sliceMs,
                          const std::function<void()>& beat) {
  // The thread owns its own shared_ptr and copies of lookup and query, so it can finish after this
  // function has returned without touching the caller's objects.
  auto state = std::make_shared<TLookupState>();
  try {
    std::thread([state, lookup, query] {
      TNameAnswer answer = lookup(query);
      std::lock_guard<std::mutex> guard(state->lock);
      state->answer = answer;
      state->done = true;
      state->answered.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: ask on this one, as a plain lookup would.
    return lookup(query);
  }
  int left = deadline.RemainingMs();
  std::unique_lock<std::mutex> guard(state->lock);
  while (true) {
    // A negative remaining time means the wait goes on in full slices; otherwise the last slice is
    // cut to whatever is left.
    const int slice = left < 0 || left > sliceMs ? sliceMs : left;
    if (state->answered.wait_for(guard, std::chrono::milliseconds(slice),
                                 [&] { return state->done; }))
      return state->answer;
    // The lock is released during beat so the lookup thread can store its answer in the meantime;
    // done is checked again after relocking.
    guard.unlock();
    if (beat) beat();
    guard.lock();
    if (state->done) return state->answer;
    const int remaining = deadline.RemainingMs();
    if (remaining >= 0) {
      // Subtracting each slice counts time even if the clock stands still. With left 250, sliceMs
      // 100 and a frozen clock, the waits are 100, 100 and 50, then the loop stops. A negative
      // remaining never ends the wait.
      left = left < 0 ? remaining : std::min(left - slice, remaining);
      if (left <= 0) break;
    }
  }
  TNameAnswer timedOut;
  // Only result is set here; sysErrno stays 0 and the address stays empty.
  timedOut.result = EAI_AGAIN;
  return timedOut;
}

}  // namespace mervo
