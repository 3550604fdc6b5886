// vantrel-geod: answers GET http://127.0.0.1:{port}/json/{address} with the address's country
// from a local database, in the terms of the public geolocation service. Port and database are
// fixed when building; the first line on standard output is the port it listens on.

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "country_database.h"
#include "service.h"

int main()
{
    // Stop requests are taken by one thread with sigwait; every thread started later inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const std::string database_path = VANTREL_GEOD_DATABASE;
    std::string error;
    const auto db = vantrel::geo::CountryDatabase::open(database_path, error);
    if (!db) {
        std::fprintf(stderr, "vantrel-geod: cannot open the country database %s: %s\n", database_path.c_str(),
                     error.c_str());
        return 1;
    }

    httplib::Server server;
    vantrel::geo::configure_service(server, *db);
    // Loopback only: the service is for programs on this machine.
    const char* const host = "127.0.0.1";
    const int wanted_port = VANTREL_GEOD_PORT;
    const int port = wanted_port == 0 ? server.bind_to_any_port(host)
                                      : (server.bind_to_port(host, wanted_port) ? wanted_port : -1);
    if (port <= 0) {
        std::fprintf(stderr, "vantrel-geod: cannot listen on %s:%d: %s\n", host, wanted_port, std::strerror(errno));
        return 1;
    }
    std::printf("%d\n", port);
    std::fflush(stdout);
    std::fprintf(stderr, "vantrel-geod: answering GET http://%s:%d/json/{address} from %s\n", host, port,
                 database_path.c_str());

    std::thread stopper([&server, &stop_signals] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        server.stop();
    });
    const bool listened = server.listen_after_bind();
    // Wakes the stopper if the server ended on its own.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return listened ? 0 : 1;
}
