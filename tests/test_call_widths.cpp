// The widths of the calls and records below the interactive program's layer:
// sizes, counts and positions are size_t, 32-bit or 64-bit, never 16-bit,
// and file positions are 64-bit. A narrower type brings back the limits of
// the 16-bit program (the 2 GiB file, the 65535-pixel line). The calls the
// interactive program was written against (IffRdHd, IffWtHd, IffIdentify,
// the Ifu helpers, PalInit, StatusProgress) keep their own widths above
// these and are not checked here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "bestpal.hpp"
#include "convert.hpp"
#include "iff.hpp"
#include "iffreg.hpp"
#include "ifi.hpp"
#include "resample.hpp"
#include "scale.hpp"

namespace {

// Taking the address as an `auto` template argument makes `decltype(Call)` the exact pointer type,
// and `is_same_v` allows no conversions, so one parameter going from size_t to uint32_t stops the
// build. Nothing here runs. Two names for one type still compare equal: where size_t and uint64_t
// are the same type, swapping them goes unnoticed.
template <auto Call, typename Signature>
constexpr bool kDeclaredAs = std::is_same_v<decltype(Call), Signature>;

// Pass `decltype(Type::field)` without extra parentheses: that form needs no object and gives the
// declared type, while `decltype((Type::field))` gives a reference and never matches.
template <typename Field, typename Wanted>
constexpr bool kHolds = std::is_same_v<Field, Wanted>;

}  // namespace

// ---- the I/O layer: 64-bit positions, size_t counts ----
static_assert(kDeclaredAs<&IfiSeek, CmnErr (*)(IfiFile*, int64_t, int16_t)>);
// The result comes back through a pointer, so callers must hold a real uint64_t. A position of 3
// GiB, 3221225472, is already beyond a signed 32-bit value.
static_assert(kDeclaredAs<&IfiTell, CmnErr (*)(IfiFile*, uint64_t*)>);
static_assert(kDeclaredAs<&IfiSize, CmnErr (*)(IfiFile*, uint64_t*)>);
static_assert(kDeclaredAs<&IfiRead, CmnErr (*)(void*, size_t, size_t, IfiFile*)>);
static_assert(kDeclaredAs<&IfiWrite, CmnErr (*)(const void*, size_t, size_t, IfiFile*)>);
static_assert(kDeclaredAs<&IfiReadUpTo, CmnErr (*)(void*, size_t, size_t*, IfiFile*)>);
static_assert(kDeclaredAs<&IfiReadBytes, CmnErr (*)(void*, size_t, IfiFile*)>);
static_assert(kDeclaredAs<&IfiWriteBytes, CmnErr (*)(const void*, size_t, IfiFile*)>);
// The match is exact in both directions: widening the int16_t fails here just as narrowing the
// size_t does.
static_assert(kDeclaredAs<&IfiSetBuf, CmnErr (*)(IfiFile*, char*, int16_t, size_t)>);
// The callbacks repeat the signatures of the matching Ifi calls with a uint32_t in place of the
// `IfiFile*`, so a width changed in one set has to change in the other.
static_assert(kHolds<decltype(IfiCallbacks::seek), CmnErr (*)(uint32_t, int64_t, int16_t)>);
static_assert(kHolds<decltype(IfiCallbacks::tell), CmnErr (*)(uint32_t, uint64_t*)>);
static_assert(kHolds<decltype(IfiCallbacks::read), CmnErr (*)(void*, size_t, size_t, uint32_t)>);
static_assert(kHolds<decltype(IfiCallbacks::write), CmnErr (*)(const void*, size_t, size_t, uint32_t)>);
static_assert(kHolds<decltype(IfiCallbacks::readUpTo), CmnErr (*)(void*, size_t, size_t*, uint32_t)>);
static_assert(kHolds<decltype(IfiFile::dataOrigin), uint64_t>);

// ---- the image-file library and the drivers: one header record ----
static_assert(kHolds<decltype(IfdOps::RdHd), CmnErr (*)(void*, IffHeader*)>);
static_assert(kHolds<decltype(IfdOps::WtHd), CmnErr (*)(void*, const IffHeader*)>);
static_assert(kDeclaredAs<&IffReadHeader, CmnErr (*)(IffCB*, IffHeader*, void*)>);
static_assert(kDeclaredAs<&IffWriteHeader, CmnErr (*)(IffCB*, const IffHeader&)>);
// In 16 bits a width of 70000 would become 4464 (70000 - 65536).
static_assert(kHolds<decltype(IffHeader::width), uint32_t> && kHolds<decltype(IffHeader::height), uint32_t>);
static_assert(kHolds<decltype(IffHeader::hasCmap), bool> && kHolds<decltype(IffHeader::grey), bool> &&
              kHolds<decltype(IffHeader::mirrored), bool>);
static_assert(kHolds<decltype(IffRdScRec::line), uint32_t> && kHolds<decltype(IffWtScRec::line), uint32_t>);
static_assert(kDeclaredAs<&IffWtSc, CmnErr (*)(IffCB*, uint32_t, const uint8_t*)>);
static_assert(kHolds<decltype(IffCB::width), uint32_t> && kHolds<decltype(IffCB::height), uint32_t>);
// Both records use one type, so copying the limit between them cannot cut it. In 32 bits, 4 GiB
// would turn into 0.
static_assert(kHolds<decltype(IffFileRef::memoryLimit), uint64_t> &&
              kHolds<decltype(IffOpenRec::memoryLimit), uint64_t>);
static_assert(kHolds<decltype(IffFileRef::page), uint32_t> && kHolds<decltype(IffOpenRec::page), uint32_t>);
static_assert(kDeclaredAs<&IffIdentifyFile, void (*)(const char*, int16_t, char*, size_t, IffIdentity*, uint32_t)>);
static_assert(kHolds<decltype(IffIdentity::images), uint32_t> && kHolds<decltype(IffDescription::pages), uint32_t>);
// The call is never evaluated. The zeros only form an expression whose type is the return type, so
// the parameter types are not checked here.
static_assert(kHolds<decltype(IffCmapBytes(0, 0, 0)), size_t>);

// ---- processing ----
static_assert(kHolds<decltype(ResampleRequest::inWidth), uint32_t> &&
              kHolds<decltype(ResampleRequest::inHeight), uint32_t> &&
              kHolds<decltype(ResampleRequest::outWidth), uint32_t> &&
              kHolds<decltype(ResampleRequest::outHeight), uint32_t>);
static_assert(kDeclaredAs<&ResampleScaled, ResampleSize (*)(uint32_t, uint32_t, double)>);
static_assert(kDeclaredAs<&ResampleExact, ResampleSize (*)(uint32_t, uint32_t, uint32_t, uint32_t)>);
static_assert(kDeclaredAs<&ResampleFit, ResampleSize (*)(uint32_t, uint32_t, uint32_t, uint32_t, bool)>);
static_assert(kDeclaredAs<&ResampleDefaultFilter, ResampleFilter (*)(uint32_t, uint32_t, uint32_t, uint32_t)>);
// The last four parameters are pinned at uint16_t, unlike the four uint32_t before them.
static_assert(kDeclaredAs<&SclInit, CmnErr (*)(SclBlock**, uint32_t, uint32_t, uint32_t, uint32_t, uint16_t, uint16_t,
                                                uint16_t, uint16_t)>);
// A plain function pointer type matches only while Create is static; AddPixels below needs a
// member pointer.
static_assert(kDeclaredAs<&BestPalette::Create,
                          CmnErr (*)(std::unique_ptr<BestPalette>&, uint32_t, uint16_t, BestKind, bool)>);
static_assert(kDeclaredAs<&BestPalette::AddPixels, void (BestPalette::*)(const uint8_t*, uint32_t)>);

// ---- the conversion engine ----
static_assert(kHolds<decltype(OutputRequest::viewWidth), int32_t> && kHolds<decltype(OutputRequest::width), int32_t> &&
              kHolds<decltype(OutputRequest::areaWidth), int32_t> &&
              kHolds<decltype(OutputRequest::memoryLimit), uint64_t> &&
              kHolds<decltype(OutputRequest::inputPage), uint32_t>);
static_assert(kHolds<decltype(OutputRequest::noDiffusion), bool> && kHolds<decltype(OutputRequest::toScreen), bool> &&
              kHolds<decltype(OutputRequest::keepAlpha), bool>);
static_assert(kDeclaredAs<&OutFactorSize, void (*)(uint32_t, uint32_t, float, uint32_t*, uint32_t*)>);
// Since `noexcept` is part of a function's type, adding it to Progress, or making it const, also
// fails this check.
static_assert(kDeclaredAs<&OutObserver::Progress, void (OutObserver::*)(int16_t, uint64_t, uint64_t)>);
