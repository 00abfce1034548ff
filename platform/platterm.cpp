// The terminal backend (filled in below).
#include "platint.hpp"

namespace platint {
std::unique_ptr<Driver> MakeTerminal() { return nullptr; }
void TermRestoreNow() {}
}  // namespace platint
