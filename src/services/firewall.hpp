// Inbound firewall rules for the node's port while the program runs. Windows
// has rules to add and remove; on Linux there is nothing to run, and the
// closing line is printed all the same.
#pragma once

namespace kalvreth {
struct App;
}

namespace kalvreth::firewall {

// Adds the rules and waits for the tools; their outcome is not examined.
void install_rules(App& app);
// Removes the rules, then prints "[SYS] App Closing. Firewall Cleaned." on
// standard output (not to the engine log).
void remove_rules(App& app);

}  // namespace kalvreth::firewall
