/*
 * Turns three macros set at build time into the string constants the program reads.
 */
#include "build_settings.h"

namespace vantrel::settings {
const char* const geo_base_url = VANTREL_GEO_BASE_URL;
const char* const shodan_base_url = VANTREL_SHODAN_BASE_URL;
const char* const capture_helper = VANTREL_CAPTURE_HELPER;
}  // namespace vantrel::settings
