#pragma once
// Why an AutoNAT probe got no answer.
#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p::autonat {

enum class Error {
  timed_out = 1,  // no answer within the probe time limit
  no_response,    // the stream ended or failed before a whole answer
  bad_message,    // an answer that is no AutoNAT message
};

const boost::system::error_category& error_category();
inline boost::system::error_code make_error_code(Error e) { return {static_cast<int>(e), error_category()}; }

}  // namespace p2p::autonat

template <>
struct boost::system::is_error_code_enum<p2p::autonat::Error> : std::true_type {};
