// The one entry of every call from the page: starts the named command as a task of its own on the
// runtime and returns at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "app.h"
#include "invocation.h"

namespace quellmar::desktop {

// Takes the call when its name is exactly "login", "regions", "connect" or "disconnect".
bool dispatch_command(shell::Invocation& call, App& app, const boost::asio::any_io_executor& executor);

}  // namespace quellmar::desktop
