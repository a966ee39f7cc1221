#include "runtime/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "detect/text.h"

namespace korvanta::json_text {

namespace {

using Json = nlohmann::json;

// Length of the UTF-8 sequence that starts at p, or 0 when it is not a
// well-formed one (RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF), which is what nlohmann's decoder accepts.
std::size_t utf8_length(const unsigned char* p, std::size_t left) {
  const unsigned c = p[0];
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < left && p[k] >= lo && p[k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
    return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Whether any of 8 bytes needs a look: a control character, a quote, a
// backslash or a byte of a longer sequence.
bool needs_look(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below_space | has_zero(w ^ (kOnes * '"')) |
          has_zero(w ^ (kOnes * '\\'))) != 0;
}

// Appends `s` quoted and escaped as nlohmann escapes it. Returns false, with
// `out` as it was, when `s` is not UTF-8: nlohmann's own writer then
// replaces the bad bytes.
bool append_utf8_string(std::string_view s, std::string& out) {
  const std::size_t start = out.size();
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t copied = 0;  // bytes of s already in out
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!needs_look(w)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_length(p + i, n - i);
      if (len == 0) {
        out.resize(start);
        return false;
      }
      i += len;
      continue;
    }
    out.append(s.data() + copied, i - copied);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        out += "\\u00";
        out += text::kHexDigits[c >> 4];
        out += text::kHexDigits[c & 0xF];
      }
    }
    copied = ++i;
  }
  out.append(s.data() + copied, n - copied);
  out += '"';
  return true;
}

template <class T>
void append_integer(T n, std::string& out) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_double(double x, std::string& out) {
  // nlohmann's own shortest form, as its writer calls it.
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  char buf[64];
  const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

// Writes containers with a stack of its own instead of the call stack, so
// that a value nested however deep (an update from outside can be) costs
// heap, not a stack overflow.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void value(const Json& root) {
    if (!open(root)) return;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      const Json* item = nullptr;
      if (top.object) {
        if (top.member == top.object->end()) {
          out_ += '}';
          stack_.pop_back();
          continue;
        }
        if (top.member != top.object->begin()) out_ += ',';
        const std::string& key = top.member->first;
        if (!append_utf8_string(key, out_)) by_nlohmann(Json(key));
        out_ += ':';
        item = &top.member->second;
        ++top.member;
      } else {
        if (top.item == top.array->end()) {
          out_ += ']';
          stack_.pop_back();
          continue;
        }
        if (top.item != top.array->begin()) out_ += ',';
        item = &*top.item;
        ++top.item;
      }
      // May grow the stack: `top` is not used after this.
      open(*item);
    }
  }

 private:
  struct Frame {
    const Json::object_t* object = nullptr;
    Json::object_t::const_iterator member;
    const Json::array_t* array = nullptr;
    Json::array_t::const_iterator item;
  };

  // Writes a scalar whole, or the opening of a container and pushes it.
  // Returns whether a container was opened.
  bool open(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object: {
        out_ += '{';
        const auto& map = v.get_ref<const Json::object_t&>();
        stack_.push_back(Frame{&map, map.begin(), nullptr, {}});
        return true;
      }
      case Json::value_t::array: {
        out_ += '[';
        const auto& items = v.get_ref<const Json::array_t&>();
        stack_.push_back(Frame{nullptr, {}, &items, items.begin()});
        return true;
      }
      default:
        scalar(v);
        return false;
    }
  }

  void scalar(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        return;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        number(v.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        number(v.get<std::uint64_t>());
        return;
      case Json::value_t::string:
        if (!append_utf8_string(v.get_ref<const std::string&>(), out_))
          by_nlohmann(v);
        return;
      case Json::value_t::number_float:
        append_double(v.get<double>(), out_);
        return;
      default:
        // Binary values and the discarded value.
        by_nlohmann(v);
        return;
    }
  }

  template <class T>
  void number(T n) {
    append_integer(n, out_);
  }

  void by_nlohmann(const Json& v) {
    if (!nlohmann_) {
      nlohmann_.emplace(nlohmann::detail::output_adapter<char>(out_), ' ',
                        Json::error_handler_t::replace);
    }
    nlohmann_->dump(v, /*pretty_print=*/false, /*ensure_ascii=*/false,
                    /*indent_step=*/0);
  }

  std::string& out_;
  std::vector<Frame> stack_;
  std::optional<nlohmann::detail::serializer<Json>> nlohmann_;
};

}  // namespace

void append(const nlohmann::json& value, std::string& out) {
  Writer(out).value(value);
}

std::string dump(const nlohmann::json& value) {
  std::string out;
  append(value, out);
  return out;
}

void append_string(std::string_view s, std::string& out) {
  if (!append_utf8_string(s, out)) Writer(out).value(Json(std::string(s)));
}

ObjectText::ObjectText(std::string& out) : out_(out) { out_ += '{'; }

std::string& ObjectText::key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  append_string(key, out_);
  out_ += ':';
  return out_;
}

ObjectText& ObjectText::str(std::string_view k, std::string_view value) {
  append_string(value, key(k));
  return *this;
}

ObjectText& ObjectText::i64(std::string_view k, std::int64_t value) {
  append_integer(value, key(k));
  return *this;
}

ObjectText& ObjectText::u64(std::string_view k, std::uint64_t value) {
  append_integer(value, key(k));
  return *this;
}

ObjectText& ObjectText::f64(std::string_view k, double value) {
  append_double(value, key(k));
  return *this;
}

ObjectText& ObjectText::boolean(std::string_view k, bool value) {
  key(k) += value ? "true" : "false";
  return *this;
}

ObjectText& ObjectText::null(std::string_view k) {
  key(k) += "null";
  return *this;
}

ObjectText& ObjectText::opt_str(std::string_view k,
                                const std::optional<std::string>& value) {
  return value ? str(k, *value) : null(k);
}

ObjectText& ObjectText::json(std::string_view k, const nlohmann::json& value) {
  append(value, key(k));
  return *this;
}

ObjectText& ObjectText::raw(std::string_view k, std::string_view text) {
  key(k).append(text);
  return *this;
}

}  // namespace korvanta::json_text
