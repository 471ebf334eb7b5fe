#include "macvfspluginfactory.h"
