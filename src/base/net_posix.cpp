/*
 * Implements the socket layer of net.h over POSIX calls. A Socket owns one descriptor and closes
 * it on destruction or move-assignment, and each failing call turns errno into an Error. Waits go
 * through poll and are retried when a signal interrupts them. Addresses are kept as raw sockaddr
 * bytes plus a length, filled by parse_socket_address, accept or getsockname and read back through
 * the helpers of net_host.h. bind_listener resolves a host and binds the first address that works;
 * connect_with_timeout connects without blocking, waits, then hands back a blocking socket.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include "base/net.h"
#include "base/net_host.h"

namespace base {
namespace {

// accept and getsockname are told the full storage size, so it must hold any address the kernel
// writes.
static_assert(sizeof(SocketAddress::storage) >= sizeof(sockaddr_storage));

Error last_error() { return Error::from_errno(errno); }

const sockaddr* as_sockaddr(const SocketAddress& address) { return reinterpret_cast<const sockaddr*>(address.storage); }

// Returns poll's count: above 0 when ready, 0 on time-out, below 0 with errno set. After EINTR the
// full timeout starts again, and a negative one waits without limit.
int poll_one(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{.fd = fd, .events = events, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  return ready;
}

// The whole text must be decimal digits in 0..65535. "70000" overflows and "80x" leaves bytes
// unread, so both give nullopt, as does empty text; 0 is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

std::string SocketAddress::to_text() const {
  char host[INET6_ADDRSTRLEN] = {};
  const auto* any = as_sockaddr(*this);
  // The family decides the layout, and any other family is printed as IPv4.
  if (any->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(storage);
  ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(v4->sin_port));
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  auto invalid = [] { return fail("invalid socket address syntax"); };
  SocketAddress address;
  if (text.starts_with('[')) {
    // Example: "[::1]:9100" finds "]:" at 4, giving host "::1" and port text "9100". A bracket
    // without "]:" is refused.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return invalid();
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return invalid();
    v6.sin6_port = htons(*port);
    std::memcpy(address.storage, &v6, sizeof v6);
    // The length tells connect which of the two structures storage holds.
    address.length = sizeof v6;
    return address;
  }
  // The last colon splits, so an unbracketed IPv6 text leaves an IPv6 host, which the IPv4
  // inet_pton refuses.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // inet_pton takes only the four-part dotted form, so "10.1:9100" and names are refused.
  if (!port || ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return invalid();
  v4.sin_port = htons(*port);
  std::memcpy(address.storage, &v4, sizeof v4);
  address.length = sizeof v4;
  return address;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check a self-move would close the descriptor it then keeps.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Socket::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  // Reset even when nothing was open, so a second close, or the destructor after one, does
  // nothing.
  fd_ = -1;
}

Result<void> Socket::set_nonblocking(bool nonblocking) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return fail(last_error());
  // Reads the flags, changes one bit and writes them back, so the other status flags survive.
  flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd_, F_SETFL, flags) < 0) return fail(last_error());
  return {};
}

Result<void> Socket::set_read_timeout(std::chrono::milliseconds timeout) {
  // Example: 1500 ms is 1,500,000 µs, giving tv_sec 1 and tv_usec 500000. A zero value turns the
  // time-out off.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval value{.tv_sec = static_cast<time_t>(micros / 1'000'000),
                .tv_usec = static_cast<suseconds_t>(micros % 1'000'000)};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) < 0) return fail(last_error());
  return {};
}

Result<void> Socket::set_no_delay() {
  int on = 1;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) return fail(last_error());
  return {};
}

Result<std::size_t> Socket::read(std::span<char> buffer) {
  for (;;) {
    ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // 0 means the end of the stream. EINTR repeats the call, and any other error fails.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(last_error());
  }
}

Result<void> Socket::write_all(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what went out and sends the rest.
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE.
    ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<std::size_t> Socket::write_some(std::string_view data) {
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking whatever the socket's mode. A full buffer
    // shows as EAGAIN and is reported as 0.
    ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return fail(last_error());
  }
}

Result<Socket::WriteWait> Socket::wait_writable(std::chrono::milliseconds timeout, const Socket* watched) {
  pollfd entries[2] = {{.fd = fd_, .events = POLLOUT, .revents = 0},
                       {.fd = watched != nullptr ? watched->fd_ : -1, .events = POLLRDHUP, .revents = 0}};
  int wait = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  int ready = 0;
  do {
    ready = ::poll(entries, watched != nullptr ? 2 : 1, wait);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return fail(last_error());
  // A reset shows as an error or a hang-up; a plain end of stream only as POLLRDHUP.
  if ((entries[1].revents & (POLLERR | POLLHUP)) != 0) return WriteWait::WatchedFailed;
  if (entries[0].revents != 0) return WriteWait::Writable;
  if ((entries[1].revents & POLLRDHUP) != 0) return WriteWait::WatchedEnded;
  return WriteWait::TimedOut;
}

Result<void> Socket::shutdown_write() {
  if (::shutdown(fd_, SHUT_WR) < 0) return fail(last_error());
  return {};
}

Result<Socket::Accepted> Socket::accept(bool nonblocking) {
  Accepted accepted;
  socklen_t length = sizeof accepted.peer.storage;
  int fd = -1;
  do {
    // accept4 overwrites length, so it is reset before each retry after EINTR.
    length = sizeof accepted.peer.storage;
    fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(accepted.peer.storage), &length,
                   SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_error());
  accepted.socket = Socket(fd);
  accepted.peer.length = length;
  return accepted;
}

Result<bool> Socket::wait_readable(std::chrono::milliseconds timeout) {
  int ready = poll_one(fd_, POLLIN, timeout);
  if (ready < 0) return fail(last_error());
  return ready > 0;
}

Result<std::vector<std::size_t>> wait_any_readable(std::span<const Socket* const> sockets,
                                                   std::chrono::milliseconds timeout) {
  std::vector<pollfd> entries;
  entries.reserve(sockets.size());
  // entries keeps the order of sockets, so an entry's index is that socket's position.
  for (const Socket* socket : sockets) entries.push_back({.fd = socket->fd(), .events = POLLIN, .revents = 0});
  int ready = 0;
  do {
    ready = ::poll(entries.data(), entries.size(), static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return fail(last_error());
  std::vector<std::size_t> readable;
  // poll returns how many entries have events, so the scan stops once that many are found.
  for (std::size_t i = 0; i < entries.size() && readable.size() < static_cast<std::size_t>(ready); ++i) {
    if (entries[i].revents != 0) readable.push_back(i);
  }
  return readable;
}

Result<SocketAddress> Socket::local_address() const {
  SocketAddress address;
  socklen_t length = sizeof address.storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(address.storage), &length) < 0) return fail(last_error());
  address.length = length;
  return address;
}

bool is_would_block(const Error& error) {
  auto code = error.code();
  // Codes of other categories are not errno values and never match.
  if (code.category() != std::system_category()) return false;
  return code.value() == EAGAIN || code.value() == EWOULDBLOCK || code.value() == ETIMEDOUT;
}

bool is_resource_exhausted(const Error& error) {
  auto code = error.code();
  if (code.category() != std::system_category()) return false;
  return code.value() == EMFILE || code.value() == ENFILE || code.value() == ENOBUFS || code.value() == ENOMEM;
}

Result<bool> reaches_listener(const SocketAddress& target, const SocketAddress& listening) {
  using namespace net_host;
  // A port mismatch settles it before any host is compared.
  if (port_of(target) != port_of(listening)) return false;
  Host to = host_of(target);
  Host bound = host_of(listening);
  if (is_unspecified(to)) to = loopback(to.family);
  // A listener on one address is reached only by that same host, after host_of has unwrapped
  // IPv4-mapped forms.
  if (!is_unspecified(bound)) return to == bound;
  // All addresses of its family; an IPv6 listener here takes IPv4 connections too.
  if (bound.family == AF_INET && to.family != AF_INET) return false;
  if (is_loopback(to)) return true;
  ifaddrs* found = nullptr;
  if (::getifaddrs(&found) != 0) return fail(last_error().context("list this machine's addresses"));
  // Frees the list on each return below.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(found, &::freeifaddrs);
  for (const ifaddrs* entry = found; entry != nullptr; entry = entry->ifa_next) {
    // Some interface entries carry no address.
    if (entry->ifa_addr != nullptr && host_of(entry->ifa_addr) == to) return true;
  }
  return false;
}

Result<Socket> bind_listener(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  std::string host(address.substr(0, colon));
  // A port number only: the resolver would also take a service name such as "ipp".
  if (!parse_port(address.substr(colon + 1))) return fail("invalid port value");
  std::string port(address.substr(colon + 1));
  // A bracketed IPv6 host is looked up without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV keeps the resolver from reading the port as a service name, and AI_PASSIVE asks
  // for addresses fit to bind.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // EAI_SYSTEM means the reason is in errno; the other codes have their own text.
    return fail(rc == EAI_SYSTEM ? last_error() : Error(::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

  // This stays the result only when the resolver returned no entries.
  Error last("could not resolve to any address");
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // The Socket owns the descriptor, so a failed attempt is closed when the loop moves on.
    Socket socket(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
    if (!socket.valid()) {
      last = last_error();
      continue;
    }
    // Lets a restarted capture bind again while old connections linger in TIME_WAIT; a live listener on
    // the port still makes the bind fail.
    int on = 1;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The largest backlog the system gives: connections beyond those served at once wait in it.
    if (::bind(socket.fd(), entry->ai_addr, entry->ai_addrlen) < 0 || ::listen(socket.fd(), SOMAXCONN) < 0) {
      last = last_error();
      continue;
    }
    return socket;
  }
  return fail(std::move(last));
}

Result<Socket> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout) {
  // Non-blocking, so connect returns EINPROGRESS at once instead of waiting.
  Socket socket(::socket(as_sockaddr(address)->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return fail(last_error());
  if (::connect(socket.fd(), as_sockaddr(address), address.length) < 0) {
    if (errno != EINPROGRESS) return fail(last_error());
    // Writable means the attempt has finished, well or not, and SO_ERROR says which.
    int ready = poll_one(socket.fd(), POLLOUT, timeout);
    if (ready < 0) return fail(last_error());
    // ETIMEDOUT, so is_would_block treats this time-out like a read time-out.
    if (ready == 0) return fail(Error::from_errno(ETIMEDOUT));
    int status = 0;
    socklen_t length = sizeof status;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &status, &length) < 0) return fail(last_error());
    if (status != 0) return fail(Error::from_errno(status));
  }
  // Switches back to blocking mode for the caller; an immediate success skips the wait and comes
  // here too.
  if (auto blocking = socket.set_nonblocking(false); !blocking) return fail(blocking.error());
  return socket;
}

}  // namespace base
