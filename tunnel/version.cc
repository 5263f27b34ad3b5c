/*
 * Joins the three version macros into one string literal.
 */
#include "tunnel/include/halyx.h"

#define HALYX_STR2(x) #x
// The extra level expands the argument before # quotes it.
#define HALYX_STR(x) HALYX_STR2(x)

const char *halyx_version()
{
    return HALYX_STR(HALYX_VERSION_MAJOR) "." HALYX_STR(HALYX_VERSION_MINOR) "." HALYX_STR(HALYX_VERSION_PATCH);
}
