#pragma once

#include <chrono>
#include <functional>
#include <iostream>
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

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed; a closed standard input is
// remembered, for "-r -" to say so.
void reopen_closed_standard_descriptors();

// Capture, Qt Widgets, Qt Core, PDF writer, HTTP client, in the order they are tested.
std::vector<Facility> default_facilities();

// The program: reads its own options first (a wrong one: one line on err, status 2; --help: the
// usage on out, status 0; --version: "vantrel VERSION" on out, status 0); then tests the
// facilities in order, stopping at the first unavailable one with one line on out and status 0;
// for the window, with no display to open it on, says so on err with status 1 (so does a display
// Qt cannot open, from the process itself); otherwise waits, opens the window on the chosen
// source and runs the event loop. SIGINT and SIGTERM end it as closing the window does;
// with -w, how the saving ended is printed on err at the end. Arguments that are not ours go to Qt.
int run_vantrel(int argc, char** argv, const std::vector<Facility>& facilities, std::ostream& out,
                std::chrono::milliseconds wait = std::chrono::milliseconds(1500), std::ostream& err = std::cerr);
