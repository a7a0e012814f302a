// The error vocabulary (codes, texts, native translations) and the binding's
// reference count.
#include "net/socket_api.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

namespace mervo {
namespace {

// Each row gives a code and the exact text GetErrorDesc must return. Code 0 gives an empty text.
// Any code outside the list, including 10072 next to the listed 10071 and negative values, falls
// back to "Other Winsock error (N)" with the number in decimal.
TEST(GetErrorDesc, TextsByCode) {
  const struct {
    int code;
    const char* text;
  } rows[] = {
      {0, ""},
      {10004, "Interrupted system call"},
      {10041, "Protocol wrong type for Socket"},
      {10053, "Software caused connection abort"},
      {10054, "Connection reset by peer"},
      {10055, "No Buffer space available"},
      {10059, "Too many references:can't splice"},
      {10060, "Connection timed out"},
      {10061, "Connection refused"},
      {10071, "Too many levels of remote in path"},
      {10091, "Network subsystem is unusable"},
      {10092, "Winsock DLL cannot support this application"},
      {10101, "Disconnect"},
      {11001, "Host not found"},
      {11002, "Non authoritative - host not found"},
      {11004, "Valid name, no data record of requested type"},
      // Unlisted codes, including neighbours of listed ones.
      {12345, "Other Winsock error (12345)"},
      {10072, "Other Winsock error (10072)"},
      {-1, "Other Winsock error (-1)"},
      {5, "Other Winsock error (5)"},
  };
  // The code is streamed into the failure message so that a failing row can be told apart, since
  // one test checks all rows.
  for (const auto& row : rows) EXPECT_EQ(GetErrorDesc(row.code), row.text) << row.code;
}

// The mapping is not one-to-one: EPIPE and ECONNRESET both give 10054, and EBADF and ENOTSOCK both
// give 10038, so a code cannot be turned back into one errno.
TEST(WinsockCodeFromErrno, NativeErrorsBecomeWinsockCodes) {
  const struct {
    int err;
    int code;
  } rows[] = {
      {0, 0},
      {ECONNREFUSED, 10061},
      {ETIMEDOUT, 10060},
      {ECONNRESET, 10054},
      {EPIPE, 10054},
      {EHOSTUNREACH, 10065},
      {ENETUNREACH, 10051},
      {EADDRINUSE, 10048},
      {EBADF, 10038},
      {ENOTSOCK, 10038},
      {EINTR, 10004},
      {EAGAIN, 10035},
      // No Winsock counterpart: kept as it is, so it can never read as a
      // listed code.
      {EIO, EIO},
  };
  for (const auto& row : rows) EXPECT_EQ(WinsockCodeFromErrno(row.err), row.code) << row.err;
  // Joins the passthrough rule to the text table: EIO stays its small native number, so
  // GetErrorDesc treats it as unlisted and puts that number in the fallback text.
  EXPECT_EQ(GetErrorDesc(WinsockCodeFromErrno(EIO)),
            "Other Winsock error (" + std::to_string(EIO) + ")");
}

// EAI_SYSTEM defers to the errno passed with it. With ECONNREFUSED it gives that errno's mapping,
// 10061. With errno 0 it gives 11003, the same code as EAI_FAIL.
TEST(WinsockCodeFromGai, ResolverResultsBecomeWinsockCodes) {
  const struct {
    int gai;
    int err;
    int code;
  } rows[] = {
      {0, 0, 0},
      {EAI_NONAME, 0, 11001},
      {EAI_AGAIN, 0, 11002},
      {EAI_FAIL, 0, 11003},
      {EAI_NODATA, 0, 11004},
      {EAI_FAMILY, 0, 10047},
      {EAI_SYSTEM, ECONNREFUSED, 10061},
      {EAI_SYSTEM, 0, 11003},
  };
  for (const auto& row : rows) EXPECT_EQ(WinsockCodeFromGai(row.gai, row.err), row.code) << row.gai;
}

// Other tests in the same process may already hold loads, so every check is relative to base, and
// the count is rebuilt at the end.
TEST(SocketApi, LoadsAreCountedAndTheCountNeverGoesBelowZero) {
  const int base = SocketApiLoadCount();
  EXPECT_TRUE(LoadSocketApi());
  EXPECT_TRUE(LoadSocketApi("ws2_32.dll"));
  EXPECT_EQ(SocketApiLoadCount(), base + 2);
  EXPECT_TRUE(UnloadSocketApi());
  EXPECT_EQ(SocketApiLoadCount(), base + 1);
  EXPECT_TRUE(UnloadSocketApi());
  EXPECT_EQ(SocketApiLoadCount(), base);
  // Extra unloads down to zero and beyond.
  for (int i = 0; i < base + 2; ++i) EXPECT_TRUE(UnloadSocketApi());
  // The loop makes base + 2 calls starting from base, so at least two unloads run at a count of
  // zero. Each still returns true and leaves the count at 0, never negative.
  EXPECT_EQ(SocketApiLoadCount(), 0);
  // StartSocketInterface and StopSocketInterface move the count by one each, like a single load
  // and unload.
  StartSocketInterface();
  EXPECT_EQ(SocketApiLoadCount(), 1);
  StopSocketInterface();
  EXPECT_EQ(SocketApiLoadCount(), 0);
  // Restores the count seen at entry, so later tests find the binding as they would have without
  // this test.
  for (int i = 0; i < base; ++i) LoadSocketApi();
}

}  // namespace
}  // namespace mervo
