// Commands whose bodies land with later work answer an error until then.
#include "commands/commands.hpp"

namespace quorvik::commands {

namespace {
CommandOutcome pending(const char* name) {
    return CommandOutcome::error(std::string(name) + " is not available yet");
}
}  // namespace

}  // namespace quorvik::commands
