// A small TCP layer: RAII sockets, listening, accepting, numeric socket addresses and connecting with a
// time-out. POSIX sockets here; the Windows build puts Winsock behind the same interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// An IPv4 or IPv6 address with a port, stored in the system's own form.
struct SocketAddress {
  alignas(8) unsigned char storage[128] = {};  // large enough for sockaddr_storage
  std::uint32_t length = 0;

  // "127.0.0.1:40312", "[::1]:40312".
  [[nodiscard]] std::string to_text() const;
};

// True when a connection to `target` would reach a socket listening on `listening`: the same port, and the
// same address, or any address of this machine when listening on all of them. An IPv4 address written as
// IPv6 ("::ffff:127.0.0.1") counts as itself; connecting to the unspecified address reaches loopback.
Result<bool> reaches_listener(const SocketAddress& target, const SocketAddress& listening);

// Numeric only, never a name lookup: "192.168.1.20:9100" or "[fe80::1]:9100". The failure's text is the
// reason, such as "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  void close() noexcept;

  Result<void> set_nonblocking(bool nonblocking);
  // Each read then waits at most this long; a read that times out fails with a would-block code.
  Result<void> set_read_timeout(std::chrono::milliseconds timeout);

  // Sends each write at once instead of holding small segments back for earlier ones to be acknowledged.
  Result<void> set_no_delay();

  // Bytes read into `buffer`; 0 at the end of the stream.
  Result<std::size_t> read(std::span<char> buffer);
  // Writes all of `data` (a closed peer fails, it does not raise a signal).
  Result<void> write_all(std::string_view data);
  // Sends what the socket takes now, without waiting; 0 when its buffer is full.
  Result<std::size_t> write_some(std::string_view data);

  // What ended a wait for room to write.
  enum class WriteWait {
    Writable,       // room for more bytes, or an error that the next write reports
    TimedOut,       //
    WatchedFailed,  // the watched socket was reset (its error is read from it next)
    WatchedEnded,   // the watched socket's peer ended its stream; unread bytes may remain
  };
  // Waits until the socket takes more bytes, at most `timeout` (a negative one waits without limit). With
  // `watched`, a reset or the end of that socket's stream ends the wait as well.
  Result<WriteWait> wait_writable(std::chrono::milliseconds timeout, const Socket* watched = nullptr);
  // Half-close: no more writes from this side.
  Result<void> shutdown_write();

  // Listener side. `nonblocking` asks for the accepted connection to start out non-blocking.
  struct Accepted;
  Result<Accepted> accept(bool nonblocking = false);
  // Waits until a connection is ready to accept; false on time-out.
  Result<bool> wait_readable(std::chrono::milliseconds timeout);
  Result<SocketAddress> local_address() const;

 private:
  int fd_ = -1;
};

struct Socket::Accepted {
  Socket socket;
  SocketAddress peer;
};

// Waits until one of `sockets` has something to read (bytes, the end of its stream, an error, or for a
// listener a connection to accept), at most `timeout`: the positions of those that have, none on time-out.
Result<std::vector<std::size_t>> wait_any_readable(std::span<const Socket* const> sockets,
                                                   std::chrono::milliseconds timeout);

// True for the codes of "nothing there yet" and "timed out": EAGAIN, EWOULDBLOCK, ETIMEDOUT.
bool is_would_block(const Error& error);

// True for the codes of running out of open files, buffers or memory: EMFILE, ENFILE, ENOBUFS, ENOMEM.
bool is_resource_exhausted(const Error& error);

// Resolves `host:port` (the host may be a name) and binds the first address that accepts, then listens.
// The failure is the system's error of the last attempt, or the resolver's.
Result<Socket> bind_listener(std::string_view address);

Result<Socket> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace base
