#include "ifd.hpp"

// Not linked in yet.
bool IfdBindSun(IfdOps* /*ops*/) { return false; }
