// A relay on 127.0.0.1 between the store's connections and a server that
// can fall silent on one connection, as a server whose process is stopped
// does: its kernel still takes what it is sent, and nothing comes back. It
// also counts the round trips its connections make, as the server sees
// them.
#ifndef MBPORT_STORE_TESTING_SILENT_RELAY_H_
#define MBPORT_STORE_TESTING_SILENT_RELAY_H_

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace mb {

class SilentRelay {
 public:
  // Relays each connection made to port() to host:port, on a thread of its
  // own, until the relay goes away, which closes every connection.
  SilentRelay(const std::string& host, int port);
  ~SilentRelay();
  SilentRelay(const SilentRelay&) = delete;
  SilentRelay& operator=(const SilentRelay&) = delete;

  // 0 when the relay could not start: error() says why.
  int port() const { return port_; }
  const std::string& error() const { return error_; }

  // The connection whose client next sends a piece of data that holds
  // marker falls silent from then on: that piece and whatever follows it
  // are never passed on, nothing more of the server's is passed back, and
  // its sockets stay open. Other connections, older and newer, are
  // relayed as before.
  void SilenceWhenSent(const std::string& marker);
  // Returns once a connection has fallen silent.
  void AwaitSilence();
  // How many connections the relay has taken, and a wait until it has
  // taken n.
  int accepted();
  void AwaitAccepted(int n);
  // How many times, over all its connections, a client has sent something
  // after its server last sent: each is a round trip, at least, as a
  // client that awaits a reply before it sends again sends once a reply.
  // Whatever a client sends before its server answers counts once, so a
  // client cannot make it smaller than the replies it waited for. Once a
  // call that awaited the server's replies returns, it has counted what
  // the call sent.
  int round_trips();

 private:
  void Run();

  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written to end the thread
  int port_ = 0;
  std::string error_;
  std::mutex mutex_;
  std::condition_variable silenced_;
  std::string marker_;   // guarded by mutex_; empty: none armed
  bool silent_ = false;  // guarded by mutex_: a connection fell silent
  int accepted_ = 0;     // guarded by mutex_
  int round_trips_ = 0;  // guarded by mutex_
  std::condition_variable taken_;
  std::string host_;
  int target_port_ = 0;
  std::thread thread_;
};

}  // namespace mb

#endif  // MBPORT_STORE_TESTING_SILENT_RELAY_H_
