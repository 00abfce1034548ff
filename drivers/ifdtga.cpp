#include "ifd.hpp"

// Not linked in yet.
bool IfdBindTga(IfdOps* /*ops*/) { return false; }
