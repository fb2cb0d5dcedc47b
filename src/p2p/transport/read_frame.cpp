/*
 * Reads one length-prefixed frame from a stream and supplies the error category for bad prefixes.
 * read_frame() asks the FrameReader first and reads from the stream only when the reader needs
 * more, so frames already buffered are returned without any I/O.
 */
#include "p2p/transport/read_frame.hpp"

#include <algorithm>
#include <string>

namespace p2p {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "p2p.frame"; }
  std::string message(int ev) const override {
    switch (static_cast<FrameError>(ev)) {
      case FrameError::malformed: return "malformed frame length";
      case FrameError::too_large: return "frame over the size limit";
    }
    // Reached for values outside the enum, such as 0.
    return "unknown frame error";
  }
};

}  // namespace

const boost::system::error_category& frame_error_category() {
  static const Category category;
  return category;
}

asio::awaitable<boost::system::result<std::span<const std::uint8_t>>> read_frame(ByteStream& stream,
                                                                                 FrameReader& reader,
                                                                                 std::size_t chunk) {
  for (;;) {
    const auto next = reader.next();
    switch (next.status) {
      case FrameReader::Status::frame: co_return next.payload;
      case FrameReader::Status::malformed: co_return make_error_code(FrameError::malformed);
      case FrameReader::Status::too_large: co_return make_error_code(FrameError::too_large);
      // Leaves only the switch; the loop goes on to read from the stream.
      case FrameReader::Status::need_more: break;
    }
    // The rest of a body whose size is known in one read where the stream
    // has it: a large frame is not cut into chunk-sized reads.
    auto [ec, n] = co_await stream.read_some(reader.prepare(std::max(chunk, reader.missing())));
    if (ec) co_return ec;
    reader.commit(n);
  }
}

}  // namespace p2p
