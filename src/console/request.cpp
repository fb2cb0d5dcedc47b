/*
 * Turns the raw bytes of a request into text, and JSON values into answers. Query and path text
 * pass through the same two stages: escapes become bytes first, and only then are the bytes read
 * as UTF-8, because one character may be spread over several escapes. The query side repairs bad
 * bytes with U+FFFD, while the path side refuses them. Both rest on one decoder that hands code
 * points to a callback.
 */
#include "console/request.hpp"

#include <boost/throw_exception.hpp>

#include <cstdint>
#include <stdexcept>

namespace console {

namespace {

// Returns -1 for anything but a hex digit, so the caller can test both digits by sign before
// combining them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes s; with plus_is_space, '+' becomes ' ' first (form data).
std::string decode_escapes(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // i is below s.size(), so the subtraction cannot wrap. An escape cut short at the end, such as
    // "%4", is copied as written.
    if (c == '%' && s.size() - i >= 3) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The byte goes straight to out and is not
        // scanned again, so "%2541" yields "%41" and "%2B" stays '+' even in form data.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Does not check cp: it relies on decode_utf8() emitting only valid code points or U+FFFD.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC takes this branch and becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// The UTF-8 decoder as browsers run it: each maximal ill-formed subsequence
// is reported once (emit(kReplacement)), and the byte that broke a sequence
// is read again as the start of the next one. Returns false on any error.
template <class Emit>
bool decode_utf8(std::string_view bytes, Emit emit) {
  bool ok = true;
  std::uint32_t cp = 0;
  int needed = 0;
  int seen = 0;
  // Bounds for the next continuation byte. Some lead bytes narrow them, for that one byte only.
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (b <= 0x7F) {
        emit(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // After E0, a byte below A0 would encode a value under 0x800 in too many bytes; after ED,
        // one above 9F would give a surrogate (D800 to DFFF).
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // The same for four bytes: F0 needs 90 or more to reach 0x10000, and F4 must stop at 8F to
        // remain within 0x10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence.
        ok = false;
        emit(kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // Do not consume b: it may start the next sequence.
      cp = 0;
      // With needed back at 0, the next pass takes b as a lead byte and advances i, so the loop
      // still ends. E2 82 41 gives U+FFFD, then 'A'.
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      ok = false;
      emit(kReplacement);
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      emit(cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // The input ended inside a sequence: the whole unfinished tail counts as one error, so E2 82
  // alone gives a single U+FFFD.
  if (needed != 0) {
    ok = false;
    emit(kReplacement);
  }
  return ok;
}

}  // namespace

void throw_exception_from_error(const QueryError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error("query string: " + e.reason), loc);
}

bool is_valid_utf8(std::string_view bytes) {
  return decode_utf8(bytes, [](std::uint32_t) {});
}

// The reserve is only a first guess: one bad input byte grows to the three bytes of U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_utf8(bytes, [&](std::uint32_t cp) { append_utf8(out, cp); });
  return out;
}

boost::system::result<QueryMap, QueryError> decode_query(std::string_view raw) {
  QueryMap map;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    // Without '&', amp is npos and substr takes all that is left.
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its key or
    // value. "a=1&b=2=3&a=4" yields a → "4" and b → "2=3".
    map.insert_or_assign(utf8_lossy(decode_escapes(key, true)), utf8_lossy(decode_escapes(value, true)));
  }
  return map;
}

Response query_refused(const QueryError& e) {
  return Response::text(400, "Failed to deserialize query string: " + e.reason);
}

std::string percent_decode(std::string_view segment) { return decode_escapes(segment, false); }

boost::system::result<std::string, PathParamError> percent_decode_segment(std::string_view segment) {
  std::string decoded = percent_decode(segment);
  if (!is_valid_utf8(decoded)) return PathParamError{"path parameter is not valid UTF-8 once percent-decoded"};
  // in_place: the error type is an aggregate of one string, so a plain
  // string would convert to either side.
  return {boost::system::in_place_value, std::move(decoded)};
}

Response path_param_refused(const PathParamError& e) {
  return Response::text(400, "Invalid URL: " + e.reason);
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would stop
  // before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::filesystem::path> vault_path(std::string_view name, const std::filesystem::path& dir) {
  if (!is_plain_name(name)) return std::nullopt;
  // operator/ drops dir when its right side is absolute, so the name check has to come first.
  return dir / std::filesystem::path(std::string(name));
}

std::string compact_json(const nlohmann::json& value) {
  // dump() with no indent writes no white space between tokens.
  return value.dump();
}

Response json_answer(const nlohmann::json& value) {
  try {
    // Serialising happens inside the try, so a string that is not UTF-8 becomes the 500 below.
    // Exceptions of other kinds pass to the caller.
    return Response::json(compact_json(value));
  } catch (const nlohmann::json::exception& e) {
    return Response::text(500, e.what());
  }
}

}  // namespace console
