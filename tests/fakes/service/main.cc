// korvanta-fake-service: the service stand-in as a process, for tests that
// run the built program. Prints its port on the first line of standard
// output, then one JSON line per request received; ends when standard input
// closes.
//
//   korvanta-fake-service [script.json]
//   korvanta-fake-service --demo [APP_URL]
//
// script.json maps calls to answers and may set the pairing answer:
//   {"POST /signals": [{"status": 503}, {"status": 200, "body": "{}"}],
//    "device": {"id": "dev-1", "key": "k"}, "selected": [-1001]}
// An answer has "status", optional "body" (text), "headers" (object) and
// "delayMs".
//
// --demo is the service for `make demo`: it redeems only a fresh pairing
// code, printed on the second line as "demo pairing code: {code}", and its
// chat routes are not live, so the chats are chosen in the window. APP_URL
// ("http://127.0.0.1:{port}", also the script's "app") is the application's
// window address, which the stand-in's link page (GET /link) links in one
// click.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "tests/fakes/service/fake_service.h"

using korvanta::fakes::FakeService;
using korvanta::fakes::Reply;

int main(int argc, char** argv) {
  FakeService service;
  std::string demo_code;
  if (argc > 1 && std::string_view(argv[1]) == "--demo") {
    demo_code = korvanta::fakes::random_pairing_code();
    service.set_pairing_code(demo_code);
    service.set_chat_routes_live(false);
    if (argc > 2) service.set_app_url(argv[2]);
  } else if (argc > 1) {
    std::ifstream in(argv[1]);
    auto script = nlohmann::json::parse(in, nullptr, false);
    if (!script.is_object()) {
      std::cerr << "fake service: cannot read script " << argv[1] << "\n";
      return 2;
    }
    for (const auto& [call, value] : script.items()) {
      if (call == "device") {
        service.set_device(value.value("id", "dev-test-1"),
                           value.value("key", ""));
      } else if (call == "app") {
        service.set_app_url(value.get<std::string>());
      } else if (call == "selected") {
        service.set_selected(value);
      } else if (value.is_array()) {
        std::vector<Reply> replies;
        for (const auto& r : value) {
          Reply reply;
          reply.status = r.value("status", 200u);
          reply.body = r.value("body", "");
          reply.delay = std::chrono::milliseconds(r.value("delayMs", 0));
          if (r.contains("headers")) {
            for (const auto& [k, v] : r["headers"].items()) {
              reply.headers.emplace_back(k, v.get<std::string>());
            }
          }
          replies.push_back(std::move(reply));
        }
        service.script(call, std::move(replies));
      }
    }
  }
  std::cout << service.port() << std::endl;
  if (!demo_code.empty()) {
    std::cout << "demo pairing code: " << demo_code << std::endl;
  }

  // Report requests as they arrive until standard input closes.
  std::atomic<bool> input_closed{false};
  std::thread reporter([&service, &input_closed] {
    std::size_t shown = 0;
    for (;;) {
      bool last_round = input_closed.load();
      auto all = service.received();
      for (; shown < all.size(); ++shown) {
        const auto& r = all[shown];
        nlohmann::json line = {{"method", r.method},
                               {"path", r.path},
                               {"authorization", r.authorization},
                               {"body", r.body}};
        std::cout << line.dump(-1, ' ', false,
                               nlohmann::json::error_handler_t::replace)
                  << std::endl;
      }
      if (last_round) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  input_closed.store(true);
  reporter.join();
  return 0;
}
