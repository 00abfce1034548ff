#include "ifd.hpp"

// Not linked in yet.
bool IfdBindPcx(IfdOps* /*ops*/) { return false; }
