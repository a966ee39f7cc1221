// TDLib's JSON client interface, answered by the scenario engine. Only these
// four functions are exported.

#include <string>

#include "tests/fakes/tdjson/fake_td.h"

namespace {

korvanta::fake_td::Engine& engine() {
  static korvanta::fake_td::Engine e;
  return e;
}

// As with TDLib, a returned text lives until the next call of the same
// function.
std::string g_received;
std::string g_executed;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int td_create_client_id() {
  korvanta::fake_td::CallerCpu counted(engine().works_on_callers());
  return engine().create_client();
}

__attribute__((visibility("default"))) void td_send(int client_id,
                                                    const char* request) {
  korvanta::fake_td::CallerCpu counted(engine().works_on_callers());
  engine().send(client_id, request ? request : "");
}

__attribute__((visibility("default"))) const char* td_receive(double timeout) {
  korvanta::fake_td::CallerCpu counted(engine().works_on_callers());
  auto text = engine().receive(timeout);
  if (!text) return nullptr;
  g_received = std::move(*text);
  return g_received.c_str();
}

__attribute__((visibility("default"))) const char* td_execute(
    const char* request) {
  korvanta::fake_td::CallerCpu counted(engine().works_on_callers());
  g_executed = engine().execute(request ? request : "");
  return g_executed.c_str();
}

}  // extern "C"
