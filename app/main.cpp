#include <iostream>

#include <curl/curl.h>

#include "startup.h"

int main(int argc, char** argv)
{
    const int status = run_vantrel(argc, argv, default_facilities(), std::cout);
    curl_global_cleanup();
    return status;
}
