#pragma once
// What every console handler shares about reading a request and writing an
// answer: the query-string decoder, percent-decoding of path segments, the
// plain file name rule and the JSON answer. Pure functions, no I/O; safe on
// any thread.
#include "console/config.hpp"
#include "console/message.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace console {

// Decoded query: key → value. A later duplicate key replaces an earlier one.
using QueryMap = std::map<std::string, std::string>;

struct QueryError {
  std::string reason;
};

// Lets result<QueryMap, QueryError>::value() throw like any other result.
[[noreturn]] void throw_exception_from_error(const QueryError& e, const boost::source_location& loc);

// Decodes a query string (without its '?') the way browsers' form decoders
// read application/x-www-form-urlencoded data: split on '&', skip empty
// pairs, the first '=' separates key from value (no '=' → empty value),
// '+' is a space, %XX is decoded, a malformed escape stays as written, and
// bytes that are not UTF-8 after decoding become U+FFFD.
//
// With these rules every input decodes, so no QueryError is produced today;
// the error side stays so that the router's 400 path has one shape should
// the rules ever grow a refusal.
boost::system::result<QueryMap, QueryError> decode_query(std::string_view raw);

// The framework's refusal of an undecodable query string: 400 with the reason.
Response query_refused(const QueryError& e);

// Decodes the %XX escapes of one path segment into raw bytes. Unlike form
// data, '+' stays '+'; a malformed escape stays as written. Nothing is
// checked: an escaped '/' or NUL comes out as that byte.
std::string percent_decode(std::string_view segment);

struct PathParamError {
  std::string reason;
};

// A path segment captured as a handler parameter (the `:name` of a route):
// percent-decoded, and refused unless the result is valid UTF-8, since the
// handler reads it as text. The router answers a refusal with
// path_param_refused().
boost::system::result<std::string, PathParamError> percent_decode_segment(std::string_view segment);

// The framework's refusal of an undecodable path parameter: 400 with the reason.
Response path_param_refused(const PathParamError& e);

// A file name taken from a request names a file directly inside its folder
// only if it is not empty, not "." or "..", and holds no '/', '\' or NUL.
bool is_plain_name(std::string_view name);

// The file a request names inside the vault (`dir`, kVaultDir unless a test
// says otherwise): nullopt unless the name is plain, so nothing outside the
// directory is ever named.
std::optional<std::filesystem::path> vault_path(std::string_view name,
                                                const std::filesystem::path& dir = std::filesystem::path(kVaultDir));

// Strict UTF-8 check (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each maximal ill-formed subsequence with U+FFFD
// (the replacement rule browsers use), so the result is always valid UTF-8.
std::string utf8_lossy(std::string_view bytes);

// JSON without white space between tokens; object members come out in
// ascending key order because nlohmann::json keeps them in a std::map.
// Throws nlohmann::json::exception when a string is not valid UTF-8.
std::string compact_json(const nlohmann::json& value);

// 200 "application/json" with the compact body; should serialising fail,
// 500 with the reason as plain text.
Response json_answer(const nlohmann::json& value);

}  // namespace console
