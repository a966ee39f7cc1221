#include "service/net.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "runtime/oneshot.h"
#include "service/url_mask.h"

namespace korvanta::net {

namespace {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("http client: curl_global_init failed");
    }
  });
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

Request& Request::json(const nlohmann::json& value) {
  return json_body(
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Request& Request::json_body(std::string text) {
  body = std::move(text);
  headers.emplace_back("content-type", "application/json");
  return *this;
}

Request& Request::bearer(std::string_view key) {
  headers.emplace_back("authorization", "Bearer " + std::string(key));
  return *this;
}

bool no_answer(const Error& error) {
  const std::optional<int> code = error.os_code();
  return code &&
         (*code == ETIMEDOUT || *code == ECONNREFUSED || *code == ECONNRESET);
}

std::string chain_text(const Error& error) {
  std::string out = error.message();
  for (const auto& c : error.causes()) {
    out += ": ";
    out += c;
  }
  return out;
}

namespace detail {

// One transfer: the easy handle and everything curl points into while it
// runs. Owned by the engine's thread once submitted.
struct Transfer {
  std::uint64_t id = 0;
  Easy easy;
  Slist header_list;
  Slist resolve_list;
  std::string url;
  std::string request_body;
  Response response;
  std::optional<std::size_t> max_body;
  std::optional<std::size_t> body_cap;
  bool too_large = false;
  bool capped = false;
  bool got_status_line = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  runtime::OneshotSender<Result<Response>> done;
};

class Engine {
 public:
  explicit Engine(Settings settings) : settings_(std::move(settings)) {
    global_init();
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    multi_ = curl_multi_init();
    if (multi_ == nullptr || epoll_ < 0 || wake_ < 0) {
      close_fds();
      if (multi_) curl_multi_cleanup(multi_);
      throw std::runtime_error("http client: curl_multi_init failed");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    // curl tells which sockets to wait on and when its next timer is due;
    // the thread sleeps in epoll_wait until one of them (or a new request)
    // needs it, and curl then looks only at the socket that is ready.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // curl's default pool holds four connections per transfer under way,
    // so each lull after a burst closed all but a few, and the next burst
    // paid for new ones (a TCP, maybe TLS, handshake costs several times
    // the request). A fixed size keeps them until they idle out.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kPooledConnections);
    thread_ = std::thread([this] {
      // Named, so that its share of the process shows in profiles and /proc.
      ::pthread_setname_np(::pthread_self(), "korvanta-http");
      loop();
    });
  }

  ~Engine() {
    stop_.store(true);
    wake();
    thread_.join();
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      t->done.send(fail("http client closed"));
    }
    active_.clear();
    for (auto& t : incoming_) t->done.send(fail("http client closed"));
    incoming_.clear();
    idle_easy_.clear();
    curl_multi_cleanup(multi_);
    close_fds();
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Prepares the transfer on the calling thread and hands it to the loop.
  // Returns its id, or an error when the handle cannot be made.
  Result<std::uint64_t> submit(Request req,
                               runtime::OneshotSender<Result<Response>> done) {
    auto t = std::make_unique<Transfer>();
    t->easy = take_easy();
    if (!t->easy) return fail("http client: curl_easy_init failed");
    t->url = req.url;
    t->max_body = req.max_body;
    t->body_cap = req.body_cap;
    t->done = std::move(done);
    CURL* e = t->easy.get();

    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(settings_.idle.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    auto timeout = req.timeout.value_or(settings_.timeout);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (auto ct = req.connect_timeout ? req.connect_timeout
                                      : settings_.connect_timeout) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(ct->count()));
    }
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    // An empty proxy name switches off the proxy variables of the
    // environment.
    if (req.no_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (!settings_.user_agent.empty()) {
      curl_easy_setopt(e, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    }

    if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
      t->request_body = std::move(*req.body);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t->request_body.size()));
    }

    curl_slist* list = nullptr;
    // curl would otherwise wait for "100 Continue" before sending larger
    // bodies.
    list = curl_slist_append(list, "Expect:");
    for (const auto& [k, v] : req.headers) {
      std::string line = k + ": " + v;
      list = curl_slist_append(list, line.c_str());
    }
    t->header_list.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list.get());

    curl_slist* resolve = nullptr;
    for (const auto& r : req.resolve)
      resolve = curl_slist_append(resolve, r.c_str());
    t->resolve_list.reset(resolve);
    if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list.get());

    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());

    std::uint64_t id;
    bool first = false;
    {
      std::lock_guard lk(mu_);
      id = t->id = ++next_id_;
      first = incoming_.empty();
      incoming_.push_back(std::move(t));
    }
    // A transfer already waiting has woken the thread, which takes every
    // waiting one at once: a burst of checks costs one wake-up.
    if (first) wake();
    return id;
  }

  // A handle of an ended transfer, with its options cleared, or a new one:
  // a handle costs several kilobytes to set up, more than a request on a
  // kept connection.
  Easy take_easy() {
    {
      std::lock_guard lk(mu_);
      if (!idle_easy_.empty()) {
        Easy e = std::move(idle_easy_.back());
        idle_easy_.pop_back();
        curl_easy_reset(e.get());
        return e;
      }
    }
    return Easy(curl_easy_init());
  }

  // Keeps the handle of a transfer that left the multi handle for the next
  // request.
  void keep_easy(Easy easy) {
    if (!easy) return;
    std::lock_guard lk(mu_);
    if (idle_easy_.size() < kIdleHandles) idle_easy_.push_back(std::move(easy));
  }

  std::size_t idle_handles() {
    std::lock_guard lk(mu_);
    return idle_easy_.size();
  }

  // Aborts a transfer whose waiter has gone; its answer is dropped.
  void cancel(std::uint64_t id) {
    {
      std::lock_guard lk(mu_);
      cancels_.push_back(id);
    }
    wake();
  }

 private:
  static std::size_t on_body(char* data, std::size_t size, std::size_t n,
                             void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (t->max_body && t->response.body.size() + len > *t->max_body) {
      t->too_large = true;
      return 0;  // makes curl end the transfer with CURLE_WRITE_ERROR
    }
    t->response.body.append(data, len);
    if (t->body_cap && t->response.body.size() >= *t->body_cap) {
      t->response.body.resize(*t->body_cap);
      t->capped = true;
      return 0;  // enough read: curl ends the transfer with CURLE_WRITE_ERROR
    }
    return len;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n,
                               void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new response begins (after "100 Continue" or a followed redirect):
      // only the last one's headers count.
      t->response.headers.clear();
      t->got_status_line = true;
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name(trim(line.substr(0, colon)));
    for (auto& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    t->response.headers.emplace_back(std::move(name),
                                     std::string(trim(line.substr(colon + 1))));
    return len;
  }

  void wake() {
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  void close_fds() {
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
  }

  // curl's socket callback: the events it waits for on `s`, or none. A
  // socket curl has seen before carries a non-null pointer (assigned when
  // it is first added), so a change costs one epoll_ctl, not a failed MOD
  // and an ADD.
  static int on_socket(CURL*, curl_socket_t s, int what, void* self,
                       void* known) {
    auto* engine = static_cast<Engine*>(self);
    if (what == CURL_POLL_REMOVE) {
      // curl forgets the socket (and its pointer) itself; a connection it
      // keeps for reuse must not wake the thread while nobody waits on it.
      ::epoll_ctl(engine->epoll_, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    ev.data.fd = s;
    if (known != nullptr) {
      ::epoll_ctl(engine->epoll_, EPOLL_CTL_MOD, s, &ev);
      return 0;
    }
    if (::epoll_ctl(engine->epoll_, EPOLL_CTL_ADD, s, &ev) != 0 &&
        errno == EEXIST) {
      ::epoll_ctl(engine->epoll_, EPOLL_CTL_MOD, s, &ev);
    }
    curl_multi_assign(engine->multi_, s, engine);
    return 0;
  }

  // curl's timer callback: its next deadline, or -1 for none.
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* engine = static_cast<Engine*>(self);
    if (timeout_ms < 0) {
      engine->deadline_.reset();
    } else {
      engine->deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  // Milliseconds until curl's timer is due (rounded up, so that it is due
  // when the wait ends), -1 without one.
  int wait_ms() const {
    if (!deadline_) return -1;
    const auto left = *deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
  }

  void loop() {
    constexpr int kEvents = 64;
    epoll_event events[kEvents];
    while (!stop_.load()) {
      take_new_work();
      const int n = ::epoll_wait(epoll_, events, kEvents, wait_ms());
      int running = 0;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) {
          std::uint64_t count;
          [[maybe_unused]] const ssize_t r =
              ::read(wake_, &count, sizeof count);
          continue;
        }
        int mask = 0;
        if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, fd, mask, &running);
      }
      if (deadline_ && *deadline_ <= Clock::now()) {
        deadline_.reset();
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      finish_done();
    }
  }

  void take_new_work() {
    std::deque<std::unique_ptr<Transfer>> incoming;
    std::vector<std::uint64_t> cancels;
    {
      std::lock_guard lk(mu_);
      incoming.swap(incoming_);
      cancels.swap(cancels_);
    }
    for (auto& t : incoming) {
      CURL* e = t->easy.get();
      if (CURLMcode rc = curl_multi_add_handle(multi_, e); rc != CURLM_OK) {
        t->done.send(fail(
            Error("error sending request for url (" + masked_url(t->url) + ")",
                  {curl_multi_strerror(rc)})));
        continue;
      }
      active_.emplace(e, std::move(t));
    }
    for (auto id : cancels) {
      for (auto it = active_.begin(); it != active_.end(); ++it) {
        if (it->second->id == id) {
          curl_multi_remove_handle(multi_, it->first);
          keep_easy(std::move(it->second->easy));
          active_.erase(it);
          break;
        }
      }
    }
  }

  void finish_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      CURLcode code = msg->data.result;
      std::unique_ptr<Transfer> t = std::move(it->second);
      curl_multi_remove_handle(multi_, it->first);
      active_.erase(it);
      Result<Response> result = outcome(*t, code);
      // Back in the pool before the answer is handed over, so that a caller
      // that sends its next request at once reuses this handle.
      keep_easy(std::move(t->easy));
      t->done.send(std::move(result));
    }
  }

  static Result<Response> outcome(Transfer& t, CURLcode code) {
    if (code == CURLE_OK || (t.capped && code == CURLE_WRITE_ERROR)) {
      long status = 0;
      curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      t.response.status = static_cast<unsigned>(status);
      return std::move(t.response);
    }
    // The address may carry a key (in its query or user info): errors
    // name it masked, also where curl's own text quotes it.
    const std::string url = masked_url(t.url);
    std::string reason = mask_url_in(
        t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(code), t.url);
    if (t.too_large) {
      return fail(Error("error reading response body for url (" + url + ")",
                        {"the answer is larger than " +
                         std::to_string(*t.max_body) + " bytes"}));
    }
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 0 && code != CURLE_OPERATION_TIMEDOUT) {
      return fail(Error("error reading response body for url (" + url + ")",
                        {std::move(reason)}));
    }
    Error error("error sending request for url (" + url + ")",
                {std::move(reason)});
    if (const std::optional<int> silent = silence_code(t, code)) {
      error.with_os_code(*silent);
    }
    return fail(std::move(error));
  }

  // The system's error number of a request that got no answer at all: it
  // timed out, or its connection was refused, reset or closed before any
  // answer came. None for other failures.
  static std::optional<int> silence_code(Transfer& t, CURLcode code) {
    if (code == CURLE_OPERATION_TIMEDOUT) return ETIMEDOUT;
    if (code == CURLE_GOT_NOTHING) return ECONNRESET;
    long os = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_OS_ERRNO, &os);
    if (os == ECONNREFUSED || os == ECONNRESET || os == ETIMEDOUT) {
      return static_cast<int>(os);
    }
    return std::nullopt;
  }

  using Clock = std::chrono::steady_clock;
  static constexpr long kPooledConnections = 64;
  static constexpr std::size_t kIdleHandles = 64;

  Settings settings_;
  CURLM* multi_ = nullptr;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: new work or the stop
  std::optional<Clock::time_point>
      deadline_;  // curl's timer; transfer thread only
  std::thread thread_;
  std::atomic<bool> stop_{false};

  std::mutex mu_;  // guards incoming_, cancels_, next_id_
  std::deque<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::uint64_t> cancels_;
  std::uint64_t next_id_ = 0;
  std::vector<Easy> idle_easy_;  // guarded by mu_

  // Touched only by the transfer thread (and the destructor after joining it).
  std::map<CURL*, std::unique_ptr<Transfer>> active_;
};

}  // namespace detail

runtime::Task<Result<Response>> Client::send(Request request) const {
  auto [tx, rx] = runtime::oneshot<Result<Response>>();
  auto id = engine_->submit(std::move(request), std::move(tx));
  if (!id) co_return fail(id.error());
  auto answer = co_await rx.recv();
  if (!answer) {
    // The awaiting coroutine was cancelled: stop the transfer too.
    engine_->cancel(*id);
    co_return fail("request cancelled");
  }
  co_return std::move(*answer);
}

std::size_t Client::idle_handles() const { return engine_->idle_handles(); }

Client http() { return http(Settings{}); }

Client http(Settings settings) {
  return Client(std::make_shared<detail::Engine>(std::move(settings)));
}

}  // namespace korvanta::net
