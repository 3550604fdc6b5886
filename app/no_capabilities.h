#pragma once

#include <optional>
#include <string>

// The window's process holds no capability, whatever the install: capabilities left on the
// program file, inherited through the ambient set, or a set-user-id bit are given up here, before
// any library reads its environment or arguments. Root (uid 0) keeps its rights: it needs none
// given. No new-privileges flag: the capture helper this process starts must still receive its own
// file capability. nullopt when done; otherwise what could not be given up.
std::optional<std::string> give_up_capabilities();
