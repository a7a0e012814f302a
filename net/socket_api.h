// The process-wide socket-library binding and the error vocabulary of the whole
// network layer: Winsock-numbered codes with their English texts, and the
// translation of Linux errors (errno, getaddrinfo results) into them.
#pragma once

#include <stdexcept>
#include <string>

namespace mervo {

// The error codes and texts, written once. X(code, name, text).
#define MERVO_WINSOCK_ERRORS(X)                                               \
  X(10004, WSAEINTR, "Interrupted system call")                               \
  X(10009, WSAEBADF, "Bad file number")                                       \
  X(10013, WSAEACCES, "Permission denied")                                    \
  X(10014, WSAEFAULT, "Bad address")                                          \
  X(10022, WSAEINVAL, "Invalid argument")                                     \
  X(10024, WSAEMFILE, "Too many open files")                                  \
  X(10035, WSAEWOULDBLOCK, "Operation would block")                           \
  X(10036, WSAEINPROGRESS, "Operation now in progress")                       \
  X(10037, WSAEALREADY, "Operation already in progress")                      \
  X(10038, WSAENOTSOCK, "Socket operation on nonsocket")                      \
  X(10039, WSAEDESTADDRREQ, "Destination address required")                   \
  X(10040, WSAEMSGSIZE, "Message too long")                                   \
  X(10041, WSAEPROTOTYPE, "Protocol wrong type for Socket")                   \
  X(10042, WSAENOPROTOOPT, "Protocol not available")                          \
  X(10043, WSAEPROTONOSUPPORT, "Protocol not supported")                      \
  X(10044, WSAESOCKTNOSUPPORT, "Socket not supported")                        \
  X(10045, WSAEOPNOTSUPP, "Operation not supported on Socket")                \
  X(10046, WSAEPFNOSUPPORT, "Protocol family not supported")                  \
  X(10047, WSAEAFNOSUPPORT, "Address family not supported")                   \
  X(10048, WSAEADDRINUSE, "Address already in use")                           \
  X(10049, WSAEADDRNOTAVAIL, "Can't assign requested address")                \
  X(10050, WSAENETDOWN, "Network is down")                                    \
  X(10051, WSAENETUNREACH, "Network is unreachable")                          \
  X(10052, WSAENETRESET, "Network dropped connection on reset")               \
  X(10053, WSAECONNABORTED, "Software caused connection abort")               \
  X(10054, WSAECONNRESET, "Connection reset by peer")                         \
  X(10055, WSAENOBUFS, "No Buffer space available")                           \
  X(10056, WSAEISCONN, "Socket is already connected")                         \
  X(10057, WSAENOTCONN, "Socket is not connected")                            \
  X(10058, WSAESHUTDOWN, "Can't send after Socket shutdown")                  \
  X(10059, WSAETOOMANYREFS, "Too many references:can't splice")               \
  X(10060, WSAETIMEDOUT, "Connection timed out")                              \
  X(10061, WSAECONNREFUSED, "Connection refused")                             \
  X(10062, WSAELOOP, "Too many levels of symbolic links")                     \
  X(10063, WSAENAMETOOLONG, "File name is too long")                          \
  X(10064, WSAEHOSTDOWN, "Host is down")                                      \
  X(10065, WSAEHOSTUNREACH, "No route to host")                               \
  X(10066, WSAENOTEMPTY, "Directory is not empty")                            \
  X(10067, WSAEPROCLIM, "Too many processes")                                 \
  X(10068, WSAEUSERS, "Too many users")                                       \
  X(10069, WSAEDQUOT, "Disk quota exceeded")                                  \
  X(10070, WSAESTALE, "Stale NFS file handle")                                \
  X(10071, WSAEREMOTE, "Too many levels of remote in path")                   \
  X(10091, WSASYSNOTREADY, "Network subsystem is unusable")                   \
  X(10092, WSAVERNOTSUPPORTED, "Winsock DLL cannot support this application") \
  X(10093, WSANOTINITIALISED, "Winsock not initialized")                      \
  X(10101, WSAEDISCON, "Disconnect")                                          \
  X(11001, WSAHOST_NOT_FOUND, "Host not found")                               \
  X(11002, WSATRY_AGAIN, "Non authoritative - host not found")                \
  X(11003, WSANO_RECOVERY, "Non recoverable error")                           \
  X(11004, WSANO_DATA, "Valid name, no data record of requested type")

// Named constants for the codes, e.g. WSAECONNREFUSED == 10061.
enum : int {
#define MERVO_WINSOCK_ENUM(code, name, text) name = code,
  MERVO_WINSOCK_ERRORS(MERVO_WINSOCK_ENUM)
#undef MERVO_WINSOCK_ENUM
};

// The text of a code: empty for 0, the table text for a listed code, else
// "Other Winsock error (" + code + ")". Thread-safe.
std::string GetErrorDesc(int code);

// The code for a failed socket call's errno (ECONNREFUSED -> 10061,
// ETIMEDOUT -> 10060, ECONNRESET and EPIPE -> 10054, ...). An errno without a
// Winsock counterpart is returned as it is, so it reads "Other Winsock error (n)"
// and can never be mistaken for a listed code. 0 stays 0.
int WinsockCodeFromErrno(int err);

// The code for a getaddrinfo result (EAI_NONAME -> 11001, EAI_AGAIN -> 11002,
// EAI_FAIL -> 11003, EAI_NODATA -> 11004, ...); EAI_SYSTEM uses sysErrno.
int WinsockCodeFromGai(int gaiResult, int sysErrno);

// Raised by the socket layer when RaiseExcept is set, and by a failed start of
// the socket interface. what() is the formatted message.
class ESocketError : public std::runtime_error {
 public:
  ESocketError(int code, const std::string& message, const std::string& errorMessage)
      : std::runtime_error(message), ErrorCode(code), ErrorMessage(errorMessage) {}
  int ErrorCode;
  std::string ErrorMessage;
};

// Counts a load of the socket library. The BSD socket calls are part of the C
// library on Linux, so every load succeeds; the count is kept so that start and
// end of the socket module pair up. libraryName is accepted for symmetry
// (empty means the default). Guarded by a process-wide lock.
bool LoadSocketApi(const std::string& libraryName = {});

// Counts down, never below 0. Always true.
bool UnloadSocketApi();

// The current count of successful loads (for diagnostics and tests).
int SocketApiLoadCount();

// Module start, to be called once before any socket is used: loads the binding
// and raises ESocketError (ErrorCode 0, "Error loading Socket interface
// (ws2_32.dll)!") when it cannot. StopSocketInterface undoes one start.
void StartSocketInterface();
void StopSocketInterface();

}  // namespace mervo
