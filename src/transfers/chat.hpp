#pragma once
// GET /send?msg=<text>: one chat line, sealed under the Master Key into one
// SealedChunk (nonce | ciphertext | tag, nothing else) and handed to the
// engine loop on engine_tx, which publishes it on the chat topic.
//
// Answers, all with an empty body:
//   400  no `msg` key in the query (nothing printed)
//   401  engine locked (the input line is printed, nothing sealed)
//   500  sealing refused, or the engine channel closed
//   200  the packet is on the channel (not: that any peer got it)
//
// The shared side of the key slot's lock is held from the key copy until
// the packet is on the channel, so an unlock that arrives meanwhile waits
// for it; the copy is wiped before the lock goes. Runs on a worker thread;
// the sealing is inline (one chat line is small).
#include "console/message.hpp"
#include "engine/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace transfers {

inline constexpr std::string_view kChatInputPrefix = "💬 UI Chat Input: ";
inline constexpr std::string_view kChannelClosedPrefix = "❌ Engine channel closed: ";

boost::asio::awaitable<console::Response> send_chat(console::Request req, std::shared_ptr<engine::EngineState> state);

}  // namespace transfers
