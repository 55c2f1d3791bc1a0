// One end of the connection between the backend and a pool worker: a Unix
// stream socket carrying length-prefixed messages, each a one-byte kind and
// its body, optionally with one file descriptor attached (the shared price
// segment). Owns its descriptor.
//
// send blocks until the message is written (on an end given a send time-out,
// at most that long). receive waits at most the given time for a message to
// begin; it returns nothing on a timeout and throws ChannelClosed when the
// other end has gone (end of stream or a reset), so that the caller can ask
// how the other process ended. A message that breaks the protocol (a length
// above kMaxMessageBytes, a body that does not arrive in full within the
// body time, more than one descriptor, or control data cut short) throws
// ChannelBroken: the other end cannot be trusted any more. Every descriptor
// that arrives is closed unless it is a message's one.
// The body is read as it arrives, never reserved at the claimed length, so
// that a claim costs no memory that was not sent.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qx::strategy {

struct ChannelClosed : std::runtime_error {
  ChannelClosed() : std::runtime_error("worker channel closed") {}
};

struct ChannelBroken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The largest message either side sends: a batch's results over decades of
// days are a few megabytes, the log at most 200 lines.
inline constexpr std::uint64_t kMaxMessageBytes = 64ULL << 20;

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
  // timeout_ms < 0 waits without a bound for a message to begin; body_ms < 0
  // lets its rest arrive without a bound, otherwise the whole message must
  // be in within body_ms of its first byte.
  std::optional<Message> receive(int timeout_ms, int body_ms = -1) const;
  // From now on a send that cannot go on for `ms` fails with ChannelBroken.
  void set_send_timeout(int ms) const;

 private:
  // Reads n bytes by `deadline_ms` (milliseconds of the steady clock, < 0:
  // none); throws ChannelBroken when the deadline passes first. A descriptor
  // received goes to *fd unless it holds one already.
  void read_exact(char* p, std::size_t n, int* fd, long long deadline_ms) const;
  int fd_ = -1;
};

// A connected pair (both ends close on exec).
std::pair<Channel, Channel> channel_pair();

}  // namespace qx::strategy
