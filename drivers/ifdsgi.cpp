#include "ifd.hpp"

// Not linked in yet.
bool IfdBindSgi(IfdOps* /*ops*/) { return false; }
