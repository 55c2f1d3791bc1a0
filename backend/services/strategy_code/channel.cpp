/*
 * Carries framed messages, each with at most one file descriptor, over a Unix stream socket. A
 * frame is an 8-byte length in host byte order, a kind byte and the body; send and receive must
 * agree on it. A Channel owns its descriptor. An error in the middle of a frame leaves the stream
 * out of step, as nothing marks where the next frame starts.
 */
#include "services/strategy_code/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace qx::strategy {

// The self check keeps close() from destroying the very descriptor being moved, and setting the
// source to -1 prevents a second close.
Channel& Channel::operator=(Channel&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Channel::~Channel() { close(); }

void Channel::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Channel::send(char kind, std::string_view body, int attach_fd) const {
  std::string head(9, '\0');
  std::uint64_t n = body.size();
  std::memcpy(head.data(), &n, 8);
  head[8] = kind;
  iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  std::size_t skip = 0;  // bytes already written
  const std::size_t total = head.size() + body.size();
  bool first = true;
  while (skip < total) {
    iovec parts[2];
    int count = 0;
    // Rebuilds the pieces still to send after a partial write. With a 5-byte body and 11 bytes
    // written, the 9-byte head is passed over and the last 3 body bytes remain.
    std::size_t s = skip;
    for (auto& v : iov) {
      if (s >= v.iov_len) {
        s -= v.iov_len;
        continue;
      }
      parts[count++] = {static_cast<char*>(v.iov_base) + s, v.iov_len - s};
      s = 0;
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = count;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    // The descriptor goes with the first successful write only; attached to later ones it would
    // arrive again, and the receiver rejects a second. An interrupted call sent nothing, so the
    // retry attaches it again.
    if (first && attach_fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &attach_fd, sizeof(int));
    }
    // MSG_NOSIGNAL turns a closed peer into EPIPE; otherwise SIGPIPE could end the process.
    ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) throw ChannelClosed();
      // Only an end given a send time-out sees these: the other side stopped reading.
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw ChannelBroken("the other end stopped reading");
      throw std::system_error(errno, std::generic_category(), "worker channel send");
    }
    first = false;
    skip += static_cast<std::size_t>(w);
  }
}

namespace {

// Descriptors one receive takes in: one is the most a message may carry, the
// rest is there to be closed.
constexpr std::size_t kControlFds = 4;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Fills p with exactly n bytes. *fd carries over between the calls for one message, so a
// descriptor arriving with a later piece still counts as the second. A negative deadline waits
// without limit.
void Channel::read_exact(char* p, std::size_t n, int* fd, long long deadline_ms) const {
  while (n > 0) {
    if (deadline_ms >= 0) {
      pollfd w{fd_, POLLIN, 0};
      const long long left = deadline_ms - now_ms();
      // Past the deadline, bytes already waiting are still taken.
      const int r = ::poll(&w, 1, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) throw ChannelBroken("message not complete in time");
    }
    iovec iov{p, n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for a few descriptors: whatever arrives is taken and closed here;
    // what does not fit the kernel closes itself (and says so by MSG_CTRUNC).
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kControlFds)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t r = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) throw ChannelClosed();
      throw std::system_error(errno, std::generic_category(), "worker channel receive");
    }
    // Every descriptor of every header is owned now: all but a message's one
    // are closed before anything else happens.
    bool surplus = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The payload length divided by the size of an int: 8 bytes hold two descriptors.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int got;
        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (*fd < 0 && !surplus) {
          *fd = got;
        } else {
          ::close(got);
          surplus = true;
        }
      }
    }
    if (surplus) throw ChannelBroken("more than one descriptor with a message");
    // n is above 0 here, so a result of 0 can only mean that the peer has closed.
    if (r == 0) throw ChannelClosed();
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// timeout_ms limits the wait for a message to begin, and only its expiry gives nullopt; body_ms
// then limits header and body together. Negative values wait without limit.
std::optional<Message> Channel::receive(int timeout_ms, int body_ms) const {
  if (timeout_ms >= 0) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    // A hang-up also wakes poll, so a closed peer shows as ChannelClosed from the read and not as
    // a time-out.
    if (r == 0) return std::nullopt;
  }
  Message m;
  const long long deadline = body_ms >= 0 ? now_ms() + body_ms : -1;
  try {
    char head[9];
    read_exact(head, sizeof(head), &m.fd, deadline);
    std::uint64_t n;
    std::memcpy(&n, head, 8);
    m.kind = head[8];
    if (n > kMaxMessageBytes) throw ChannelBroken("message of " + std::to_string(n) + " bytes");
    // Grown as the bytes come: a length claimed and never sent costs nothing.
    constexpr std::size_t kStep = 1 << 20;
    while (m.body.size() < n) {
      const std::size_t have = m.body.size();
      // A body of 2.5 MiB is read in steps of 1, 1 and 0.5 MiB.
      const std::size_t take = std::min<std::size_t>(kStep, n - have);
      m.body.resize(have + take);
      read_exact(m.body.data() + have, take, &m.fd, deadline);
    }
  } catch (...) {
    // The caller never sees the message when receiving fails, so its descriptor has to be closed
    // here.
    if (m.fd >= 0) ::close(m.fd);
    throw;
  }
  return m;
}

void Channel::set_send_timeout(int ms) const {
  // 1500 ms becomes 1 s and 500000 µs; 0 switches the time-out off.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::pair<Channel, Channel> channel_pair() {
  int sv[2];
  // Close-on-exec keeps both ends from leaking into programs started later; an end meant for one
  // must be handed over explicitly.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  return {Channel(sv[0]), Channel(sv[1])};
}

}  // namespace qx::strategy
