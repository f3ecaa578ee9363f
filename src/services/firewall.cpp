// Firewall rules: see firewall.hpp.
#include "services/firewall.hpp"

#include <cstdio>

namespace kalvreth::firewall {

void install_rules(App&) {
  // Linux has no per-program inbound rules to add: nothing to run.
}

void remove_rules(App&) {
  std::fputs("[SYS] App Closing. Firewall Cleaned.\n", stdout);
  std::fflush(stdout);
}

}  // namespace kalvreth::firewall
