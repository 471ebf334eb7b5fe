#pragma once

// The low-level library's version text. Plug-ins carry the same text in their
// metadata, and the loader refuses a plug-in built for another version.
#define TIDEL_VERSION_STRING "3.3.5 (build 20220608)"
#define TIDEL_VERSION_MAJOR 3
#define TIDEL_VERSION_MINOR 3
#define TIDEL_VERSION_PATCH 5
#define TIDEL_VERSION_BUILD 20220608
