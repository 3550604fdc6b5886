#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// One library the program cannot run without. check() makes it ready and returns nullopt, or
// returns why it is unavailable.
struct Facility {
    std::string name;
    std::function<std::optional<std::string>()> check;
};

// Takes "--geo-socket PATH" out of the arguments (the local geolocation service started for this
// run, by scripts/run-vantrel) and returns PATH; the other arguments keep their order.
std::optional<std::string> take_geo_socket(int& argc, char** argv);

// Capture, Qt Widgets, Qt Core, PDF writer, HTTP client, in the order they are tested.
std::vector<Facility> default_facilities();

// The program: tests the facilities in order, stopping at the first unavailable one with one
// line on out and status 0; otherwise waits, opens the window and runs the event loop.
int run_vantrel(int argc, char** argv, const std::vector<Facility>& facilities, std::ostream& out,
                std::chrono::milliseconds wait = std::chrono::milliseconds(1500));
