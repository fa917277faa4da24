#pragma once
// Drives a hiredis asynchronous context from an Asio io_context: the
// readiness of its socket is awaited with Asio and handed to hiredis. The
// glue lives until hiredis frees the context (its cleanup hook).
//
// Threads: the context and every hiredis call on it belong to the thread
// that runs `ioc`.
#include <boost/asio/io_context.hpp>

struct redisAsyncContext;

namespace omb::relay {

// False when the context has no socket or already has an event library.
bool attachRedisAsio(redisAsyncContext* ac, boost::asio::io_context& ioc);

}  // namespace omb::relay
