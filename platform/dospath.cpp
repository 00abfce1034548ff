#include "dospath.hpp"

std::string PlatHostPath(const char* dosPath, bool /*creating*/) { return dosPath ? dosPath : ""; }
