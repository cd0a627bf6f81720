#pragma once
// The local OpenClaw gateway: started as the registry's "local-openclaw" on
// the configuration of a user, watched through its health address, stopped
// with whatever of it listens on its port. This service remembers the port
// the gateway was last started on, so that the stop looks there.

#include "agents/listening_port.hpp"
#include "agents/openclaw_config.hpp"
#include "ipc/router.hpp"

#include <atomic>
#include <cstdint>

namespace quorvik::agents {

class OpenClawGateway {
  public:
    // The port of the last start in this run; before any, the default port.
    std::uint16_t port() const { return port_.load(); }
    void started_on(std::uint16_t port) { port_.store(port); }

  private:
    std::atomic<std::uint16_t> port_{kDefaultGatewayPort};
};

// An OpenClaw gateway by what the process shows: its command line names the
// program (the gateway sets its title to just "openclaw"), or its environment
// names the configuration file the way the start hands it over.
bool is_openclaw_gateway(const Listener& listener);

// start_local_openclaw, stop_local_openclaw, get_local_openclaw_status.
void add_openclaw_gateway_commands(ipc::Router& router);

}  // namespace quorvik::agents
