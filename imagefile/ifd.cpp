/*
 * Finds the driver operations for a file type code, looking first among the test bindings and then
 * in the format registry. A code in range without a driver is no error: it gives linked = 0 and
 * the caller decides what that means.
 */
#include "ifd.hpp"
#include "cmnerrors.hpp"

#include <map>

#include "iffreg.hpp"

namespace {

constexpr const char* CMN_TAG = "ifd";

struct TestBinding {
    bool linked = false;
    IfdOps ops{};
};
std::map<int16_t, TestBinding> testBindings;

}  // namespace

void IfdSetTestBinding(int16_t fileType, const IfdOps* ops) {
    TestBinding& b = testBindings[fileType];
    b.linked = ops != nullptr;
    if (ops) b.ops = *ops;
}

void IfdClearTestBindings() { testBindings.clear(); }

CmnErr IfdSelect(int16_t fileType, int16_t* linked, IfdOps* ops) {
    // The range test comes before the bindings, so a binding for a code above the last registered
    // one is not consulted.
    if (fileType <= IFF_TYPE_PROBE || fileType > IffLastTypeCode()) return CMN_RAISE(ERR_NOT_SUPPORTED);
    if (auto b = testBindings.find(fileType); b != testBindings.end()) {
        // A binding without a table hides the registered driver and leaves *ops as it was.
        if (b->second.linked) *ops = b->second.ops;
        *linked = b->second.linked ? 1 : 0;
        return CMN_OK;
    }
    const IffFormat* format = IffFindFormat(fileType);
    *ops = format ? format->ops : IfdOps{};
    *linked = format ? 1 : 0;
    return CMN_OK;
}
