#pragma once
// The console's two pages and its liveness probe. The pages are files
// beside the working directory, read whole at every request (an edited page
// shows at the next request) and served as they are; the node neither
// knows nor checks what they hold. None of these answers is ever an error:
// a page that cannot be read, or is not UTF-8, becomes a fixed fallback
// text with status 200.
//
// The page is read on the worker thread that runs the request, not on the
// blocking pool: pages are small and every request wants the fresh bytes.
#include "console/message.hpp"
#include "console/static_files.hpp"
#include "engine/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string_view>

namespace console {

inline constexpr std::string_view kIndexFallback = "<h1>Could not find index.html in ../web/</h1>";
inline constexpr std::string_view kAppFallback = "<h1>Could not find app.html in ../web/pages/</h1>";

// "/": <web_root>/index.html. web_root is a seam for tests.
asio::awaitable<Response> serve_index(std::filesystem::path web_root = std::filesystem::path(kWebRoot));

// "/app": <web_root>/pages/app.html.
asio::awaitable<Response> serve_app(std::filesystem::path web_root = std::filesystem::path(kWebRoot));

// "/ping": 200 "pong".
Response ping();

// The route handlers over the pages, the static files and the probe, as the
// route table takes them (the shared state is not used).
asio::awaitable<Response> index_route(Request, std::shared_ptr<engine::EngineState>);
asio::awaitable<Response> app_route(Request, std::shared_ptr<engine::EngineState>);
asio::awaitable<Response> static_route(Request req, std::shared_ptr<engine::EngineState>);
asio::awaitable<Response> ping_route(Request, std::shared_ptr<engine::EngineState>);

// The page answer for one file: its text, or fallback when it cannot be
// read whole (missing, not a regular file, read error) or is not UTF-8.
Response page_answer(const std::filesystem::path& file, std::string_view fallback);

}  // namespace console
