#pragma once
// The local OpenClaw gateway: started as the registry's "local-openclaw" on
// the configuration of a user, watched through its health address, stopped
// with whatever of it listens on its port. This service remembers the port
// the gateway was last started on, so that the stop looks there, also after
// the program has restarted (the gateway outlives it).

#include "agents/listening_port.hpp"
#include "agents/openclaw_config.hpp"
#include "ipc/router.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quorvik::agents {

// Where the port of the last start is kept between runs, below the home folder.
inline constexpr std::string_view kGatewayStateFile = ".quorvik/local-openclaw.json";

class OpenClawGateway {
  public:
    // The port of the last start: of this run, else the one kept from an
    // earlier run, else the default port. May read a small file.
    std::uint16_t port();
    // Remembers the port and keeps it for later runs (a file private to the user).
    void started_on(std::uint16_t port);

  private:
    std::mutex mutex_;
    std::optional<std::uint16_t> port_;
};

// An OpenClaw gateway by what the process shows: its command line names the
// program (the gateway sets its title to just "openclaw"), or its environment
// names the configuration file the way the start hands it over.
bool is_openclaw_gateway(const Listener& listener);

// The configuration file that a gateway was started on, as the start hands it
// over (OPENCLAW_CONFIG_PATH in its environment); none when it shows none.
std::optional<std::string> gateway_config_of(const Listener& listener);

// start_local_openclaw, stop_local_openclaw, get_local_openclaw_status.
void add_openclaw_gateway_commands(ipc::Router& router);

}  // namespace quorvik::agents
