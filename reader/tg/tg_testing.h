#ifndef KORVANTA_READER_TG_TG_TESTING_H_
#define KORVANTA_READER_TG_TG_TESTING_H_

// Test helpers: a scripted TDLib and a scripted prompter, in-process.

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "reader/tg/td_client.h"
#include "reader/tg/tg.h"

namespace korvanta::tg::testing {

/// Answers each request with `answer(request)` and records every request.
class ScriptedTd : public Td {
 public:
  using Answer = std::function<TdResult(const Object&)>;
  explicit ScriptedTd(Answer answer) : answer_(std::move(answer)) {}

  runtime::Task<TdResult> call(Object request) override {
    requests.push_back(request);
    co_return answer_(request);
  }

  /// The requests of one "@type", in order.
  std::vector<Object> of_type(const std::string& type) const {
    std::vector<Object> out;
    for (const auto& r : requests) {
      if (r.value("@type", "") == type) out.push_back(r);
    }
    return out;
  }

  std::vector<Object> requests;

 private:
  Answer answer_;
};

inline TdResult ok() { return Object{{"@type", "ok"}}; }
inline TdResult td_error(int code, std::string message) {
  return tl::unexpected(TdError{code, std::move(message)});
}

/// updateAuthorizationState with a state of `type` and `fields`.
inline Object auth_update(const std::string& type,
                          Object fields = Object::object()) {
  fields["@type"] = type;
  return {{"@type", "updateAuthorizationState"},
          {"authorization_state", std::move(fields)}};
}

/// A fresh session folder under the system's temporary folder, removed at
/// the end. A sign-in holds its session folder until the process ends, so
/// tests that run side by side each need their own.
class SessionFolder {
 public:
  SessionFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korvanta-session-XXXXXX")
            .string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~SessionFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  SessionFolder(const SessionFolder&) = delete;
  SessionFolder& operator=(const SessionFolder&) = delete;

  const std::string& path() const { return path_; }
  /// A configuration with every default but this `session_dir`.
  Config config() const {
    Config c;
    c.session_dir = path_;
    return c;
  }

 private:
  std::string path_;
};

/// Gives the queued answers in order and records what was asked.
class ScriptedPrompter : public Prompter {
 public:
  explicit ScriptedPrompter(std::deque<Result<std::string>> answers)
      : answers_(std::move(answers)) {}

  runtime::Task<Result<std::string>> ask(
      Step step, std::optional<std::string> previous_error) override {
    steps.push_back(step);
    previous_errors.push_back(previous_error);
    if (answers_.empty()) co_return fail("no more scripted answers");
    auto a = std::move(answers_.front());
    answers_.pop_front();
    co_return a;
  }

  std::vector<Step> steps;
  std::vector<std::optional<std::string>> previous_errors;

 private:
  std::deque<Result<std::string>> answers_;
};

}  // namespace korvanta::tg::testing

#endif  // KORVANTA_READER_TG_TG_TESTING_H_
