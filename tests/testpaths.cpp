// The programs open image files under the DOS drive rules (their main plugs
// PlatHostPath into the library); so do the tests that drive the programs'
// pieces in this process.
#include "dospath.hpp"
#include "ifi.hpp"

namespace {
[[maybe_unused]] const bool kDosPaths = (IfiSetPathResolver(PlatHostPath), true);
}  // namespace
