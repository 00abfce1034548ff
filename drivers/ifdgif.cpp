#include "ifd.hpp"

// Not linked in yet.
bool IfdBindGif(IfdOps* /*ops*/) { return false; }
