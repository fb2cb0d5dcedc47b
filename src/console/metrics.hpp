#pragma once
// GET /metrics: the node's figures in the Prometheus text exposition format
// (version 0.0.4), locked or unlocked, for a monitoring system to scrape.
//
// Rendered from the same snapshot as /api/status (status_cache.hpp), so a
// scrape costs what a cached answer costs and both report the same figures.
// Every name starts with tavrin_, except the standard process_ ones;
// counters end in _total and never go down over the process's life.
// Nothing secret: ids, counts and sizes only (docs/operations.md lists
// every metric and which to alert on).
#include "console/message.hpp"
#include "console/status_cache.hpp"
#include "console/status_facts.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace console {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string metrics_text(const StatusFacts& facts);

boost::asio::awaitable<Response> metrics(std::shared_ptr<StatusCache> cache, Request req);

}  // namespace console
