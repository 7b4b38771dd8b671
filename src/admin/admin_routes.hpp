// The admin listener: metrics and readiness, apart from the relay's own port.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"
#include "relay/upstream/upstream_client.hpp"

namespace admin {

// GET /metrics: the Prometheus text exposition of the live figures, with the
// upstream client's `limits` as configured.
boost::asio::awaitable<void> metricsHandler(http::Request& r, http::ResponseWriter& w,
                                            const relay::UpstreamLimits& limits);

// GET /ready: 200 while serving, 503 once draining has begun.
boost::asio::awaitable<void> readyHandler(http::Request& r, http::ResponseWriter& w);

// /metrics, /ready and /healthcheck; every other path is answered 404.
http::Router routes(relay::UpstreamLimits limits);

}  // namespace admin
