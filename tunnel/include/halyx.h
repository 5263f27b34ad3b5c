// The halyx tunnel library: the public interface the host daemon uses.
#pragma once

#define HALYX_VERSION_MAJOR 0
#define HALYX_VERSION_MINOR 1
#define HALYX_VERSION_PATCH 0

// halyx_version: "major.minor.patch" of this library; a static string.
const char *halyx_version();
