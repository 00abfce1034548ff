#include "ifd.hpp"

// Not linked in yet.
bool IfdBindCaeds(int16_t /*fileType*/, IfdOps* /*ops*/) { return false; }
