#include "ifd.hpp"

// Not linked in yet.
bool IfdBindStarb(IfdOps* /*ops*/) { return false; }
