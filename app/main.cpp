#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include <curl/curl.h>

#include "headless.h"
#include "no_capabilities.h"
#include "startup.h"

int main(int argc, char** argv)
{
    // Before anything opens a descriptor: one that lands on a closed 0, 1 or 2 would be read or
    // written as standard input, output or error. A closed standard output is remembered first,
    // for "--export -" to say so rather than write its rows to /dev/null.
    HeadlessExport::set_standard_output_closed(::fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF);
    reopen_closed_standard_descriptors();
    // First of all: Qt reads plugins, styles and platforms named by the environment and the
    // arguments, which whoever starts the program chooses.
    if (const std::optional<std::string> failure = give_up_capabilities()) {
        std::fprintf(stderr, "vantrel: cannot give up capabilities (%s)\n", failure->c_str());
        return 1;
    }
    const int status = run_vantrel(argc, argv, default_facilities(), std::cout);
    curl_global_cleanup();
    return status;
}
