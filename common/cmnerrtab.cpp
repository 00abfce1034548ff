// The suite-wide message table, made from cmnerrors.def.
#include "cmnerror.hpp"

const CmnErrRow CmnErrTable[] = {
#define CMN_ERROR(name, value, text) {value, text},
#include "cmnerrors.def"
#undef CMN_ERROR
};

const size_t CmnErrTableSize = sizeof(CmnErrTable) / sizeof(CmnErrTable[0]);
