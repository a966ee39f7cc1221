#ifndef KORVANTA_TESTS_FAKES_RPC_ENDLESS_RPC_H_
#define KORVANTA_TESTS_FAKES_RPC_ENDLESS_RPC_H_

// A hostile JSON-RPC endpoint: it answers every request with status 200 and
// the start of a JSON object whose text never ends, written at a fixed rate
// until the client hangs up (or, as a bound for the test machine, a total of
// `limit` bytes per answer).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvanta::fakes {

class EndlessRpc {
 public:
  /// Listens on a free port of 127.0.0.1 at once. `bytes_per_second` paces
  /// each answer; `limit` ends an answer that nobody stops.
  explicit EndlessRpc(std::size_t bytes_per_second = 50u << 20,
                      std::size_t limit = std::size_t{3} << 29);
  ~EndlessRpc();
  EndlessRpc(const EndlessRpc&) = delete;
  EndlessRpc& operator=(const EndlessRpc&) = delete;

  /// "http://127.0.0.1:{port}".
  std::string url() const;
  std::uint16_t port() const { return port_; }
  /// Answers that ended because the client closed the connection.
  std::size_t hung_up() const { return hung_up_.load(); }
  /// Bytes of answer written so far, over all connections.
  std::size_t sent() const { return sent_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  const std::size_t rate_;
  const std::size_t limit_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> hung_up_{0};
  std::atomic<std::size_t> sent_{0};
  std::mutex mu_;  // guards workers_
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace korvanta::fakes

#endif  // KORVANTA_TESTS_FAKES_RPC_ENDLESS_RPC_H_
