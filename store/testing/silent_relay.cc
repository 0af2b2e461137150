/*
 * Relays TCP connections from a loopback port to a target server until a client sends a chosen
 * marker; that connection then stays open, but nothing more passes either way. One thread, in Run,
 * moves all the data, while callers set the marker, wait and read counts under mutex_. The
 * constructor readies the listener and a wake pipe before it starts the thread; the destructor
 * writes to the pipe and joins the thread before closing them. A test calls SilenceWhenSent before
 * it causes the send, then AwaitSilence.
 */
#include "store/testing/silent_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace mb {
namespace {

// Writes all of data, or fails.
bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // send may take only part: when 600 of 1000 bytes go, the loop goes on with the other 400.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Takes a dotted IPv4 address only: inet_pton refuses a name such as localhost, which gives -1.
// The caller owns the returned socket.
int ConnectTo(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SilentRelay::SilentRelay(const std::string& host, int port)
    : host_(host), target_port_(port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one, which getsockname
  // reads back.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    return;
  }
  port_ = ntohs(at.sin_port);
  thread_ = std::thread(&SilentRelay::Run, this);
}

SilentRelay::~SilentRelay() {
  if (thread_.joinable()) {
    const char bye = 0;
    (void)!write(wake_[1], &bye, 1);
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

// Clearing silent_ makes AwaitSilence wait for this marker instead of returning for an earlier
// one. Connections already silent stay so.
void SilentRelay::SilenceWhenSent(const std::string& marker) {
  std::lock_guard<std::mutex> lock(mutex_);
  marker_ = marker;
  silent_ = false;
}

// When it returns, the marker has been read from the client and kept from the server. It has no
// timeout.
void SilentRelay::AwaitSilence() {
  std::unique_lock<std::mutex> lock(mutex_);
  silenced_.wait(lock, [this] { return silent_; });
}

int SilentRelay::round_trips() {
  std::lock_guard<std::mutex> lock(mutex_);
  return round_trips_;
}

// Counts a connection before the target is tried, so one that is closed because the target cannot
// be reached is included.
int SilentRelay::accepted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

void SilentRelay::AwaitAccepted(int n) {
  std::unique_lock<std::mutex> lock(mutex_);
  taken_.wait(lock, [this, n] { return accepted_ >= n; });
}

void SilentRelay::Run() {
  struct Pair {
    int client;
    int server;
    bool silent;
    bool answered;  // the server sent last, or nothing was sent yet
  };
  std::vector<Pair> pairs;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    // Silent pairs are not polled, so positions shift: with pair 0 silent and pair 1 not, owner is
    // {1, 1} and fds[2] belongs to pair owner[0] = 1.
    std::vector<std::size_t> owner;  // the pair of each fd after the two
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (pairs[i].silent) continue;
      fds.push_back({pairs[i].client, POLLIN, 0});
      fds.push_back({pairs[i].server, POLLIN, 0});
      owner.push_back(i);
      owner.push_back(i);
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++accepted_;
          taken_.notify_all();
        }
        const int server = ConnectTo(host_, target_port_);
        if (server < 0) {
          close(client);
        } else {
          pairs.push_back({client, server, false, true});
        }
      }
    }
    // Sized after the accept, so a new pair has an entry too, though it is first polled in the
    // next round.
    std::vector<bool> closed(pairs.size(), false);
    for (std::size_t f = 2; f < fds.size(); ++f) {
      Pair& pair = pairs[owner[f - 2]];
      // The client's side may have closed or silenced the pair earlier in this round; a server
      // reply already waiting is then not passed on.
      if (fds[f].revents == 0 || closed[owner[f - 2]] || pair.silent) {
        continue;
      }
      const bool from_client = fds[f].fd == pair.client;
      const ssize_t n = recv(fds[f].fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        closed[owner[f - 2]] = true;
        continue;
      }
      if (!from_client) pair.answered = true;
      if (from_client) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A run of client sends counts once: send, send, reply, send makes 2.
        if (pair.answered) ++round_trips_;
        pair.answered = false;
        if (!marker_.empty() &&
            std::string_view(buffer.data(), static_cast<std::size_t>(n))
                    .find(marker_) != std::string_view::npos) {
          // The whole chunk holding the marker is withheld from the server. Clearing marker_
          // limits each SilenceWhenSent to one connection.
          pair.silent = true;
          marker_.clear();
          silent_ = true;
          silenced_.notify_all();
          continue;
        }
      }
      if (!WriteAll(from_client ? pair.server : pair.client, buffer.data(),
                    static_cast<std::size_t>(n))) {
        closed[owner[f - 2]] = true;
      }
    }
    // Pairs are removed only after the loop over fds, because owner holds indexes into pairs.
    std::vector<Pair> kept;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (closed[i]) {
        close(pairs[i].client);
        close(pairs[i].server);
      } else {
        kept.push_back(pairs[i]);
      }
    }
    pairs = std::move(kept);
  }
  // Silent pairs are closed only here, so their clients see an open connection until the relay
  // ends.
  for (const Pair& pair : pairs) {
    close(pair.client);
    close(pair.server);
  }
}

}  // namespace mb
