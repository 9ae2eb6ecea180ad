// Plain-words reading of the packets a host sends to a controller, for the demonstration, the
// simulated controller's log and the command-line tool.
#pragma once

#include <string>
#include <vector>

#include "SimPacket.h"

// One line per action of the packet ("pulse tactor 3 for 100 ms after 50 ms"), in packet order.
// A packet that the controller could not decode, or whose checksum is wrong, gets one line
// saying so.
std::vector<std::string> DescribeInWords(const drovo_sim::SimPacket& packet);

// One action in words with its delay in milliseconds (delay units times timeFactor).
std::string DescribeActionInWords(const drovo_sim::SimAction& action, unsigned timeFactor);
