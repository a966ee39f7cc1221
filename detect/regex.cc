#include "detect/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <string>

namespace korvanta::regex {

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};

// Match data is mutable scratch space, so each thread has its own; the
// compiled patterns stay shared and read-only. The groups are copied out
// before a caller sees a match, so a caller may match again from within.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(
      pcre2_match_data_create(Pattern::kMaxGroups, nullptr));
  return md.get();
}

}  // namespace

void Pattern::CodeDeleter::operator()(pcre2_real_code_8* code) const {
  pcre2_code_free(code);
}

Result<Pattern> Pattern::compile(std::string_view pattern, Case letters) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (letters == Case::Insensitive) options |= PCRE2_CASELESS;
  pcre2_real_code_8* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()),
                    pattern.size(), options, &error, &error_offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return fail("pattern does not compile at " + std::to_string(error_offset) +
                ": " + reinterpret_cast<const char*>(message));
  }
  // Without JIT support pcre2_match falls back to the interpreter; the
  // results are the same, only slower.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Pattern(code);
}

bool Pattern::match_at(std::string_view text, std::size_t start,
                       std::span<std::optional<std::string_view>> groups,
                       Utf utf) const {
  pcre2_match_data* md = thread_match_data();
  if (md == nullptr) return false;
  const int rc = pcre2_match(
      code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
      start, utf == Utf::Valid ? PCRE2_NO_UTF_CHECK : 0, md, nullptr);
  // Errors (resource limits, invalid text) count as no match, and so does a
  // match whose groups do not fit.
  if (rc <= 0) return false;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  const std::size_t pairs = pcre2_get_ovector_count(md);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g < pairs && g < static_cast<std::size_t>(rc) &&
        ov[2 * g] != PCRE2_UNSET) {
      groups[g] = text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
    } else {
      groups[g].reset();
    }
  }
  return true;
}

}  // namespace korvanta::regex
