#pragma once
// The process plugin: ending the program with a code, and restarting it. A
// restart starts the program's executable anew (after an update, the new
// version at the same path) with the arguments this one got, and only then
// ends this one; when the new one cannot be started, nothing ends, an update
// installed in this run is put back, and the caller gets the error.

#include "support/expected.hpp"
#include "updater/updater.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

// Set for the program that a restart starts: it takes the place of the one
// that started it (which is ending) instead of handing over to it.
inline constexpr std::string_view kTakeOverVariable = "QUORVIK_TAKE_OVER";

class ProcessControl {
  public:
    // Ends the program with this exit code (the carrier's way: the window's
    // event loop, the test host's output first).
    using ExitFn = std::function<void(int code)>;

    ProcessControl(std::string executable, std::vector<std::string> args, ExitFn exit,
                   std::shared_ptr<updater::Updater> updater = nullptr);

    void exit(int code);
    Expected<void> restart();

    const std::string& executable() const { return executable_; }

  private:
    std::string executable_;
    std::vector<std::string> args_;
    ExitFn exit_;
    std::shared_ptr<updater::Updater> updater_;
};

}  // namespace quorvik
