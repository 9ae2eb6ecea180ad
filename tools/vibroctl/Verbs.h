// The verbs of vibroctl, each group registered on the top-level command by one function.
#pragma once

#include "Cli.h"

namespace CLI {
class App;
}

namespace vibroctl {

// ports, info, pulse, gain, freq, ramp, stop, raw, monitor
void AddDeviceVerbs(CLI::App& app, Context& context);
// db create|import|export|list|show|delete
void AddDatabaseVerbs(CLI::App& app, Context& context);
// play, draw
void AddHapsetVerbs(CLI::App& app, Context& context);

}  // namespace vibroctl
