// A name for every value of the message table (cmnerrors.def), so that
// code raises and compares errors by name: CMN_RAISE(ERR_IFF_NOT_LINKED).
// Values that two rows share have two names; the later row's text is the
// one shown.
#pragma once

#include "cmnerror.hpp"

#define CMN_ERROR(name, value, text) inline constexpr CmnErr name = value;
#include "cmnerrors.def"
#undef CMN_ERROR
