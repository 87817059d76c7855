#pragma once
// Which server copy takes messages for an address, asking the user what to
// do when none is known.
#include <functional>
#include <string>

#include "delivery/Delivery.h"

namespace qv {

class ActivityLog;
class UserPrompts;

// Host and port of the server for a domain; empty host when none is known.
using ServerFinder = std::function<ServerAddress(const std::string& domain)>;

// The server for an address; otherwise, after the "Addressing Problem"
// question, the folder chosen to save in (empty when the choice was
// cancelled) or Cancelled when the user declined.
Resolution ResolveServer(const std::string& address, const ServerFinder& findServer, ActivityLog& log,
                            UserPrompts& prompts);

}  // namespace qv
