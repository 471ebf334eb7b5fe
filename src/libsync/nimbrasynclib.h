#pragma once

// Export macro of libNimbrasync: marks the classes and functions that the
// plug-ins, the command-line program and the host use.
#if defined(NIMBRASYNC_BUILDING_LIBRARY)
#define NIMBRASYNC_EXPORT __attribute__((visibility("default")))
#else
#define NIMBRASYNC_EXPORT __attribute__((visibility("default")))
#endif
