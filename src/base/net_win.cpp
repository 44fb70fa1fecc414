// The TCP layer over Winsock. A SOCKET is a kernel handle, whose value always fits in 32 bits, so it is
// kept in the same int as a POSIX descriptor; INVALID_SOCKET becomes -1.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include "base/net.h"
#include "base/net_host.h"

namespace base {
namespace {

static_assert(sizeof(SocketAddress::storage) >= sizeof(sockaddr_storage));

// Winsock is started once, on first use, and never torn down: sockets live until the process ends.
void ensure_started() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

Error socket_error(int code) { return Error::from_code(std::error_code(code, std::system_category())); }
Error last_error() { return socket_error(WSAGetLastError()); }

SOCKET native(int fd) { return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned>(fd)); }
int from_native(SOCKET socket) { return socket == INVALID_SOCKET ? -1 : static_cast<int>(socket); }

const sockaddr* as_sockaddr(const SocketAddress& address) { return reinterpret_cast<const sockaddr*>(address.storage); }

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// Neither inherited by child processes nor ever handed to another program.
void keep_private(SOCKET socket) { SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0); }

}  // namespace

std::string SocketAddress::to_text() const {
  char host[INET6_ADDRSTRLEN] = {};
  const auto* any = as_sockaddr(*this);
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
  ensure_started();
  auto invalid = [] { return fail("invalid socket address syntax"); };
  SocketAddress address;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return invalid();
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return invalid();
    v6.sin6_port = htons(*port);
    std::memcpy(address.storage, &v6, sizeof v6);
    address.length = sizeof v6;
    return address;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  if (!port || ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return invalid();
  v4.sin_port = htons(*port);
  std::memcpy(address.storage, &v4, sizeof v4);
  address.length = sizeof v4;
  return address;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Socket::close() noexcept {
  if (fd_ >= 0) ::closesocket(native(fd_));
  fd_ = -1;
}

Result<void> Socket::set_nonblocking(bool nonblocking) {
  u_long mode = nonblocking ? 1 : 0;
  if (::ioctlsocket(native(fd_), FIONBIO, &mode) != 0) return fail(last_error());
  return {};
}

Result<void> Socket::set_read_timeout(std::chrono::milliseconds timeout) {
  DWORD value = static_cast<DWORD>(timeout.count());
  if (::setsockopt(native(fd_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return fail(last_error());
  }
  return {};
}

Result<void> Socket::set_no_delay() {
  BOOL on = TRUE;
  if (::setsockopt(native(fd_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return fail(last_error());
  }
  return {};
}

Result<std::size_t> Socket::read(std::span<char> buffer) {
  int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
  int got = ::recv(native(fd_), buffer.data(), size, 0);
  if (got == SOCKET_ERROR) return fail(last_error());
  return static_cast<std::size_t>(got);
}

Result<void> Socket::write_all(std::string_view data) {
  while (!data.empty()) {
    int size = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
    int sent = ::send(native(fd_), data.data(), size, 0);
    if (sent == SOCKET_ERROR) return fail(last_error());
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<std::size_t> Socket::write_some(std::string_view data) {
  // Winsock has no per-call "don't wait", so the socket is non-blocking for this one send.
  if (auto nonblocking = set_nonblocking(true); !nonblocking) return fail(nonblocking.error());
  int size = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
  int sent = ::send(native(fd_), data.data(), size, 0);
  int code = sent == SOCKET_ERROR ? WSAGetLastError() : 0;
  if (auto blocking = set_nonblocking(false); !blocking) return fail(blocking.error());
  if (sent != SOCKET_ERROR) return static_cast<std::size_t>(sent);
  if (code == WSAEWOULDBLOCK) return 0;
  return fail(socket_error(code));
}

Result<Socket::WriteWait> Socket::wait_writable(std::chrono::milliseconds timeout, const Socket* watched) {
  WSAPOLLFD entries[2] = {};
  entries[0].fd = native(fd_);
  entries[0].events = POLLWRNORM;
  // No events asked: WSAPoll still reports a hang-up or an error, and pending data does not wake it.
  entries[1].fd = watched != nullptr ? native(watched->fd_) : INVALID_SOCKET;
  entries[1].events = 0;
  INT wait = timeout.count() < 0 ? -1 : static_cast<INT>(timeout.count());
  int ready = ::WSAPoll(entries, watched != nullptr ? 2 : 1, wait);
  if (ready == SOCKET_ERROR) return fail(last_error());
  if ((entries[1].revents & POLLERR) != 0) return WriteWait::WatchedFailed;
  if ((entries[1].revents & POLLHUP) != 0) {
    // A hang-up is both an orderly end and a reset here; a peek tells them apart.
    char byte;
    if (::recv(entries[1].fd, &byte, 1, MSG_PEEK) == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) {
      return WriteWait::WatchedFailed;
    }
    if (entries[0].revents != 0) return WriteWait::Writable;
    return WriteWait::WatchedEnded;
  }
  if (entries[0].revents != 0) return WriteWait::Writable;
  return WriteWait::TimedOut;
}

Result<void> Socket::shutdown_write() {
  if (::shutdown(native(fd_), SD_SEND) != 0) return fail(last_error());
  return {};
}

Result<Socket::Accepted> Socket::accept(bool nonblocking) {
  Accepted accepted;
  int length = sizeof accepted.peer.storage;
  SOCKET socket = ::accept(native(fd_), reinterpret_cast<sockaddr*>(accepted.peer.storage), &length);
  if (socket == INVALID_SOCKET) return fail(last_error());
  keep_private(socket);
  accepted.socket = Socket(from_native(socket));
  accepted.peer.length = static_cast<std::uint32_t>(length);
  // Here a connection starts out in its listener's mode; a caller that asks for blocking gets it.
  if (!nonblocking) {
    if (auto blocking = accepted.socket.set_nonblocking(false); !blocking) return fail(blocking.error());
  }
  return accepted;
}

Result<bool> Socket::wait_readable(std::chrono::milliseconds timeout) {
  WSAPOLLFD entry{};
  entry.fd = native(fd_);
  entry.events = POLLRDNORM;
  int ready = ::WSAPoll(&entry, 1, static_cast<INT>(timeout.count()));
  if (ready == SOCKET_ERROR) return fail(last_error());
  return ready > 0;
}

Result<std::vector<std::size_t>> wait_any_readable(std::span<const Socket* const> sockets,
                                                   std::chrono::milliseconds timeout) {
  std::vector<std::size_t> readable;
  // WSAPoll refuses an empty set.
  if (sockets.empty()) {
    ::Sleep(static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
    return readable;
  }
  std::vector<WSAPOLLFD> entries(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    entries[i].fd = native(sockets[i]->fd());
    entries[i].events = POLLRDNORM;
  }
  int ready = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), static_cast<INT>(timeout.count()));
  if (ready == SOCKET_ERROR) return fail(last_error());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].revents != 0) readable.push_back(i);
  }
  return readable;
}

Result<SocketAddress> Socket::local_address() const {
  SocketAddress address;
  int length = sizeof address.storage;
  if (::getsockname(native(fd_), reinterpret_cast<sockaddr*>(address.storage), &length) != 0) {
    return fail(last_error());
  }
  address.length = static_cast<std::uint32_t>(length);
  return address;
}

bool is_would_block(const Error& error) {
  auto code = error.code();
  if (code.category() != std::system_category()) return false;
  return code.value() == WSAEWOULDBLOCK || code.value() == WSAETIMEDOUT;
}

bool is_resource_exhausted(const Error& error) {
  auto code = error.code();
  if (code.category() != std::system_category()) return false;
  return code.value() == WSAEMFILE || code.value() == WSAENOBUFS || code.value() == ERROR_NOT_ENOUGH_MEMORY;
}

// This machine's addresses are those its own name resolves to: Windows answers that name from every
// adapter's addresses, without the adapter API and its library.
Result<bool> reaches_listener(const SocketAddress& target, const SocketAddress& listening) {
  ensure_started();
  using namespace net_host;
  if (port_of(target) != port_of(listening)) return false;
  Host to = host_of(target);
  Host bound = host_of(listening);
  if (is_unspecified(to)) to = loopback(to.family);
  if (!is_unspecified(bound)) return to == bound;
  // All addresses of its family: an IPv6 listener here takes IPv6 only.
  if (bound.family != to.family) return false;
  if (is_loopback(to)) return true;
  char name[256] = {};
  if (::gethostname(name, sizeof name) != 0) return fail(last_error().context("list this machine's addresses"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(name, nullptr, &hints, &found); rc != 0) {
    return fail(socket_error(rc).context("list this machine's addresses"));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (host_of(entry->ai_addr) == to) return true;
  }
  return false;
}

Result<Socket> bind_listener(std::string_view address) {
  ensure_started();
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  std::string host(address.substr(0, colon));
  if (!parse_port(address.substr(colon + 1))) return fail("invalid port value");
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) return fail(socket_error(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

  Error last("could not resolve to any address");
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    SOCKET raw = ::WSASocketW(entry->ai_family, entry->ai_socktype, entry->ai_protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    Socket socket(from_native(raw));
    if (!socket.valid()) {
      last = last_error();
      continue;
    }
    // Here SO_REUSEADDR would let a second program take the port over; ask for it alone instead.
    BOOL on = TRUE;
    ::setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    if (::bind(raw, entry->ai_addr, static_cast<int>(entry->ai_addrlen)) != 0 || ::listen(raw, SOMAXCONN) != 0) {
      last = last_error();
      continue;
    }
    return socket;
  }
  return fail(std::move(last));
}

Result<Socket> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout) {
  ensure_started();
  SOCKET raw = ::WSASocketW(as_sockaddr(address)->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  Socket socket(from_native(raw));
  if (!socket.valid()) return fail(last_error());
  if (auto nonblocking = socket.set_nonblocking(true); !nonblocking) return fail(nonblocking.error());
  if (::connect(raw, as_sockaddr(address), static_cast<int>(address.length)) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(last_error());
    // select, not WSAPoll: WSAPoll does not report a refused connection on every Windows release.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(raw, &writable);
    FD_SET(raw, &failed);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval limit{static_cast<long>(micros / 1'000'000), static_cast<long>(micros % 1'000'000)};
    int ready = ::select(0, nullptr, &writable, &failed, &limit);
    if (ready == SOCKET_ERROR) return fail(last_error());
    if (ready == 0) return fail(socket_error(WSAETIMEDOUT));
    int status = 0;
    int length = sizeof status;
    if (::getsockopt(raw, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&status), &length) != 0) {
      return fail(last_error());
    }
    if (status != 0) return fail(socket_error(status));
  }
  if (auto blocking = socket.set_nonblocking(false); !blocking) return fail(blocking.error());
  return socket;
}

}  // namespace base
