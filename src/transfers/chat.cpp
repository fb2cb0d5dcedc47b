#include "transfers/chat.hpp"

#include "util/print_line.hpp"
#include "vault/sealed.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace transfers {

boost::asio::awaitable<console::Response> send_chat(console::Request req, std::shared_ptr<engine::EngineState> state) {
  const auto msg = req.query_map.find("msg");
  if (msg == req.query_map.end()) co_return console::Response::empty(400);
  const std::string& text = msg->second;
  // The text itself is sealed exactly as sent; only the printed copy has
  // its control characters escaped, so it stays one line.
  state->output->out(std::string(kChatInputPrefix) + util::printable(text));

  const vault::Nonce nonce = vault::fresh_nonce();
  auto slot = co_await state->master_key->read();
  if (!*slot) co_return console::Response::empty(401);
  unsigned status = 200;
  {
    // Wiped when this scope ends, before the lock is given back.
    const engine::MasterKey key = (*slot)->copy();
    const auto clear = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto packet = vault::seal_chunk(key, nonce, clear);
    if (!packet) {
      status = 500;
    } else if (auto refused = state->engine_tx.send(std::move(*packet))) {
      state->output->err(std::string(kChannelClosedPrefix) + std::string(refused->message()));
      status = 500;
    }
  }
  co_return console::Response::empty(status);
}

}  // namespace transfers
