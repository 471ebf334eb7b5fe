#pragma once

// Export macro of libNimbra_tidel: marks the classes and functions that the
// sync library, the plug-ins, the command-line program and the host use.
#if defined(TIDEL_BUILDING_LIBRARY)
#define TIDEL_EXPORT __attribute__((visibility("default")))
#else
#define TIDEL_EXPORT __attribute__((visibility("default")))
#endif
