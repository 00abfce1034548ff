#include "ifd.hpp"

// Not linked in yet.
bool IfdBindTiff(IfdOps* /*ops*/) { return false; }
