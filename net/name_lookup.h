// Name lookup with a deadline. getaddrinfo takes no time-out: a resolver that
// does not answer holds it for as long as its own retries last (20 s and
// more), and a window waiting on it would freeze. So a lookup of a name runs
// on a thread of its own while the caller waits in short slices, calling its
// heartbeat between them, and gives up at its deadline.
//
// A thread rather than glibc's getaddrinfo_a: neither can stop a lookup that
// is already under way, so with either the request must outlive a caller that
// gave up on it. A thread that shares its request and answer with the caller
// through a shared pointer gives exactly that with the standard library alone,
// needs no completion signal or callback thread of the C library, and runs a
// lookup function injected by a test the same way as the system's.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <string>

#include "net/transfer_meter.h"
#include "platform/clock.h"

namespace mervo {

// An IPv4 or IPv6 socket address, zero-filled before use.
struct TSocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int Family() const { return length == 0 ? AF_UNSPEC : storage.ss_family; }
  std::string IPText() const;  // "" when empty
  int Port() const;            // 0 when empty
};

// One question, as getaddrinfo takes it.
struct TNameQuery {
  bool withNode = true;  // false: no host (the passive or loopback address)
  std::string node;
  std::string service;
  int family = AF_UNSPEC;
  int socketType = 0;
  int protocol = 0;
  int flags = 0;
};

// getaddrinfo's result (0 = found) with errno for EAI_SYSTEM, and the first
// address of the list when found.
struct TNameAnswer {
  int result = 0;
  int sysErrno = 0;
  TSocketAddress address;
};

// A blocking lookup. It may run on a thread of its own, so it must be safe to
// call from any thread, and may go on after its caller has given up.
using TNameLookup = std::function<TNameAnswer(const TNameQuery& query)>;

// The system's lookup: getaddrinfo, first address, list freed.
TNameAnswer SystemNameLookup(const TNameQuery& query);

// True when the query is answered without asking a resolver: no host, or an
// IPv4 or IPv6 address literal.
bool AnsweredLocally(const TNameQuery& query);

// Runs lookup(query) on a thread of its own and waits for its answer, calling
// beat after every empty slice of sliceMs. When the deadline passes first,
// answers EAI_AGAIN (what a resolver that timed out reports) and leaves the
// thread to finish on its own: it holds all it uses. A slice that passed
// empty counts against the deadline by the kernel's own measure too, so a
// clock that stands still cannot stretch the wait.
TNameAnswer LookUpBounded(const TNameLookup& lookup, const TNameQuery& query,
                          const TDeadline& deadline, int sliceMs,
                          const std::function<void()>& beat);

}  // namespace mervo
