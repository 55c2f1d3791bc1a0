// One end of the connection between the backend and a pool worker: a Unix
// stream socket carrying length-prefixed messages, each a one-byte kind and
// its body, optionally with one file descriptor attached (the shared price
// segment). Owns its descriptor.
//
// send blocks until the message is written. receive waits at most the given
// time; it returns nothing on a timeout and throws ChannelClosed when the
// other end has gone (end of stream or a reset), so that the caller can ask
// how the other process ended.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qx::strategy {

struct ChannelClosed : std::runtime_error {
  ChannelClosed() : std::runtime_error("worker channel closed") {}
};

struct Message {
  char kind = 0;
  std::string body;
  int fd = -1;  // an attached descriptor, owned by the receiver
};

class Channel {
 public:
  Channel() = default;
  explicit Channel(int fd) : fd_(fd) {}
  Channel(Channel&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Channel& operator=(Channel&& o) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  int fd() const { return fd_; }
  void close();
  // Throws ChannelClosed when the other end is gone.
  void send(char kind, std::string_view body, int attach_fd = -1) const;
  // timeout_ms < 0 waits without a bound.
  std::optional<Message> receive(int timeout_ms) const;

 private:
  void read_exact(char* p, std::size_t n, int* fd) const;
  int fd_ = -1;
};

// A connected pair (both ends close on exec).
std::pair<Channel, Channel> channel_pair();

}  // namespace qx::strategy
