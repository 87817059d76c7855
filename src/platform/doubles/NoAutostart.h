#pragma once
// An Autostart for tests that never touches the desktop's autostart folder:
// never enabled, and enabling fails.
#include <string>

#include "platform/Autostart.h"

namespace qv {

class NoAutostart : public Autostart {
public:
    bool IsEnabled() override { return false; }
    bool Enable(const std::string&) override { return false; }
    std::string Disable() override { return {}; }
};

}  // namespace qv
