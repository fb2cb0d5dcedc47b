/*
 * Reads the machine identifier from the first path that opens and reads without error, remembering
 * the latest failure to return if none does.
 */
#include "engine/machine_id.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

namespace engine {

boost::system::result<std::string> read_machine_id(const std::vector<std::string>& paths) {
  boost::system::error_code last = boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      // An errno of 0 would build a code that means success, so ENOENT stands in.
      last = boost::system::error_code(errno ? errno : ENOENT, boost::system::generic_category());
      continue;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      last = boost::system::errc::make_error_code(boost::system::errc::io_error);
      continue;
    }
    // Removes one line feed at most: "ab\n\n" gives "ab\n".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  return last;
}

}  // namespace engine
