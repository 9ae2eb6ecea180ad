// Where running simulated controllers with a --link path announce themselves, so that
// `vibroctl ports` can list them beside the real ports.
//
// Each simulator that makes a link writes one small file named after its process ID into a
// folder only its user can read: $XDG_RUNTIME_DIR/tactorkit-sims (or /tmp/tactorkit-sims-UID
// when that variable is unset). The file holds the link path and the pseudo-terminal's own name,
// one per line. A simulator killed without a chance to clean up leaves its file behind, so a
// reader trusts an entry only while its process lives and its link still points at its terminal,
// and removes the others.
#pragma once

#include <string>
#include <vector>

namespace drovo_sim {

struct RegisteredSim {
    int pid = 0;
    std::string link;  // the path the simulator was started with
    std::string port;  // the pseudo-terminal it points at, such as /dev/pts/4
};

// Announces this process's simulator; answers false (and announces nothing) when the folder
// cannot be made or written. Best effort: a simulator runs the same without it.
bool RegisterSim(const std::string& link, const std::string& port);
// Takes this process's announcement back.
void UnregisterSim();
// The simulators running now, oldest process ID first.
std::vector<RegisteredSim> ListRegisteredSims();

}  // namespace drovo_sim
