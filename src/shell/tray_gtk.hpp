#pragma once
// Tray icons on GTK: StatusNotifierItem indicators (libayatana-appindicator).
// UI thread only.

#include "app/frame.hpp"

#include <memory>
#include <string>

namespace quorvik::shell {

class TrayIndicator {
  public:
    // `icon` is a theme icon name or an absolute path to an image. An empty
    // `spec.menu` gives an indicator whose menu has no entries.
    TrayIndicator(const std::string& id, const std::string& icon, TrayIconSpec spec);
    ~TrayIndicator();
    TrayIndicator(const TrayIndicator&) = delete;
    TrayIndicator& operator=(const TrayIndicator&) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvik::shell
