#pragma once

// Moved to fakes/; kept until the last includer follows.
#include "fakes/recording_logger.h"
