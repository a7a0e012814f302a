// The socket-library binding's reference count and the Winsock-numbered error
// vocabulary, with the translation of native Linux errors into it.
#include "net/socket_api.h"

#include <netdb.h>

#include <cerrno>
#include <mutex>

namespace mervo {

namespace {

struct TErrorText {
  int code;
  const char* text;
};

// Each row of MERVO_WINSOCK_ERRORS keeps only its code and text, which GetErrorDesc searches in
// order.
constexpr TErrorText kErrorTexts[] = {
#define MERVO_WINSOCK_ROW(code, name, text) {code, text},
    MERVO_WINSOCK_ERRORS(MERVO_WINSOCK_ROW)
#undef MERVO_WINSOCK_ROW
};

// errno values and the Winsock codes that mean the same thing. EBADF maps to
// "not a socket": Winsock reports a closed or never created socket that way.
struct TErrnoCode {
  int err;
  int code;
};

// Several errno values share one code (EPERM with EACCES, ENFILE with EMFILE, ENOMEM with
// ENOBUFS), and the first matching row wins. On Linux, EAGAIN has the same value as EWOULDBLOCK
// and maps with it.
constexpr TErrnoCode kErrnoCodes[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    // Writing to a connection the peer has closed.
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

// The function-local static is built on first use, so the count can be guarded even when it is
// called during another file's static initialisation.
std::mutex& BindingLock() {
  static std::mutex lock;
  return lock;
}

// Counts LoadSocketApi calls minus UnloadSocketApi calls.
int gLoadCount = 0;  // guarded by BindingLock()

}  // namespace

std::string GetErrorDesc(int code) {
  if (code == 0) return {};
  for (const TErrorText& row : kErrorTexts) {
    if (row.code == code) return row.text;
  }
  // A non-zero code with no row still gets a text that carries its number.
  return "Other Winsock error (" + std::to_string(code) + ")";
}

int WinsockCodeFromErrno(int err) {
  if (err == 0) return 0;
  for (const TErrnoCode& row : kErrnoCodes) {
    if (row.err == err) return row.code;
  }
  // An errno value with no row is returned unchanged.
  return err;
}

int WinsockCodeFromGai(int gaiResult, int sysErrno) {
  switch (gaiResult) {
    case 0:
      return 0;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
#endif
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_SERVICE:
      // Winsock's "class type not found" for an unknown service name.
      return 10109;
    case EAI_SYSTEM: {
      const int code = WinsockCodeFromErrno(sysErrno);
      // EAI_SYSTEM with errno 0 still reports a failure rather than 0.
      return code != 0 ? code : WSANO_RECOVERY;
    }
    default:
      // Any other getaddrinfo code becomes WSANO_RECOVERY.
      return WSANO_RECOVERY;
  }
}

// The library name is not used; loading only raises the count and answers true.
bool LoadSocketApi(const std::string& /*libraryName*/) {
  std::lock_guard<std::mutex> guard(BindingLock());
  ++gLoadCount;
  return true;
}

bool UnloadSocketApi() {
  std::lock_guard<std::mutex> guard(BindingLock());
  // An unload with nothing loaded leaves the count at zero, so unmatched calls never make it
  // negative.
  if (gLoadCount > 0) --gLoadCount;
  return true;
}

int SocketApiLoadCount() {
  std::lock_guard<std::mutex> guard(BindingLock());
  return gLoadCount;
}

void StartSocketInterface() {
  // On failure, ESocketError carries code 0 and the same text in both places.
  if (!LoadSocketApi("ws2_32.dll")) {
    const std::string text = "Error loading Socket interface (ws2_32.dll)!";
    throw ESocketError(0, text, text);
  }
}

// Undoes one StartSocketInterface by lowering the count.
void StopSocketInterface() {
  UnloadSocketApi();
}

}  // namespace mervo
