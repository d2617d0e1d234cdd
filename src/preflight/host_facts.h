#pragma once

// The host facts the memory, processor and disk-space probes forward to.
#include "host/host_info.h"
