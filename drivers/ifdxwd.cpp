#include "ifd.hpp"

// Not linked in yet.
bool IfdBindXwd(IfdOps* /*ops*/) { return false; }
