// Loopback peers for capture tests: a sink that stands for the printer, clients, temp folders.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/net.h"

namespace testing_support {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qp-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline base::Socket listen_loopback() {
  auto listener = base::bind_listener("127.0.0.1:0");
  if (!listener) std::abort();
  return std::move(*listener);
}

inline std::uint16_t port_of(const base::Socket& socket) {
  std::string text = socket.local_address()->to_text();
  return static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
}

// A port that nothing listens on (bound once, then released).
inline std::uint16_t free_port() { return port_of(listen_loopback()); }

// Stands for the printer: accepts connections one after the other and keeps every byte received.
class Sink {
 public:
  enum class Mode { Record, ResetAfterFirstBytes };

  explicit Sink(Mode mode = Mode::Record) : listener_(listen_loopback()), mode_(mode) {
    port_ = port_of(listener_);
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  bool wait_for_bytes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
  }
  bool wait_for_connection_end(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_ >= count; });
  }

 private:
  void serve() {
    while (!stopping_) {
      auto ready = listener_.wait_readable(std::chrono::milliseconds(20));
      if (!ready || !*ready) continue;
      auto accepted = listener_.accept();
      if (!accepted) continue;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      if (mode_ == Mode::ResetAfterFirstBytes) {
        char first[1];
        (void)accepted->socket.read(first);
        linger hard{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(accepted->socket.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        accepted->socket.close();
      } else {
        (void)accepted->socket.set_read_timeout(std::chrono::milliseconds(50));
        char chunk[65536];
        while (!stopping_) {
          auto got = accepted->socket.read(chunk);
          if (!got && base::is_would_block(got.error())) continue;
          if (!got || *got == 0) break;
          std::lock_guard lock(mutex_);
          received_.append(chunk, *got);
          changed_.notify_all();
        }
      }
      std::lock_guard lock(mutex_);
      ++ended_;
      changed_.notify_all();
    }
  }

  base::Socket listener_;
  Mode mode_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string received_;
  int connections_ = 0;
  int ended_ = 0;
  std::thread thread_;
};

inline base::Socket connect_to(std::uint16_t port) {
  auto address = base::parse_socket_address("127.0.0.1:" + std::to_string(port));
  auto socket = base::connect_with_timeout(*address, std::chrono::seconds(3));
  if (!socket) std::abort();
  return std::move(*socket);
}

// Ends a connection with a reset instead of an orderly close.
inline void reset(base::Socket& socket) {
  linger hard{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  socket.close();
}

}  // namespace testing_support
