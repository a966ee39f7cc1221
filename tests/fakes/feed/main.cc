// korvanta-fake-feed: the launch-feed stand-in as a process, for tests that
// run the built program.
//
//   korvanta-fake-feed [--frames FILE] [--close | --close-drop] [--tls DIR]
//
// Every connection gets the subscribe check, then one text frame per
// non-empty line of FILE, then silence (or a close frame with --close, or a
// close frame and at once a cut connection with --close-drop). With
// --tls DIR it speaks TLS with a fresh authority whose certificate it writes
// to DIR/ca.pem, for the name "localhost". Prints the port on a line of its
// own, then serves until SIGTERM or SIGINT.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "tests/fakes/feed/feed_server.h"
#include "tests/fakes/feed/test_pki.h"

int main(int argc, char** argv) {
  using korvanta::fakes::FeedScript;
  using korvanta::fakes::FeedStep;
  FeedScript script;
  bool close_at_end = false;
  bool close_drop_at_end = false;
  std::optional<korvanta::fakes::TlsIdentity> tls;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      if (!in) {
        std::cerr << "cannot read " << argv[i] << "\n";
        return 2;
      }
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) script.steps.push_back(FeedStep::text(line));
      }
    } else if (arg == "--close") {
      close_at_end = true;
    } else if (arg == "--close-drop") {
      close_drop_at_end = true;
    } else if (arg == "--tls" && i + 1 < argc) {
      auto pki = korvanta::fakes::make_test_pki("localhost");
      std::ofstream(std::string(argv[++i]) + "/ca.pem") << pki.ca_cert_pem;
      tls = pki.server;
    } else {
      std::cerr << "usage: korvanta-fake-feed [--frames FILE] [--close | "
                   "--close-drop] "
                   "[--tls DIR]\n";
      return 2;
    }
  }
  if (close_at_end) script.steps.push_back(FeedStep::close());
  if (close_drop_at_end) script.steps.push_back(FeedStep::close_then_drop());

  // Block the stop signals before any thread starts so sigwait gets them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  korvanta::fakes::FeedServer server({script}, tls);
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
