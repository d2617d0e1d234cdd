/*
 * Treats an empty NO_COLOR like an unset one, leaving colours on.
 */
#include "log/no_colour.h"

#include <cstdlib>

namespace brev {

bool ColourOff() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && value[0] != '\0';
}

}  // namespace brev
