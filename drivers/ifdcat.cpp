#include "ifd.hpp"

// Not linked in yet.
bool IfdBindCat(IfdOps* /*ops*/) { return false; }
