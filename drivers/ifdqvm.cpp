#include "ifd.hpp"

// Not linked in yet.
bool IfdBindQvm(IfdOps* /*ops*/) { return false; }
