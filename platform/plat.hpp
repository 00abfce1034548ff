// The platform layer: our stand-in for DOS, the BIOS, the VGA card and the
// screen library. Code above this layer is
// written against these DOS-like calls; the layer makes them real on Linux,
// in a terminal (the terminal backend) or in memory (the headless backend).
//
//   platscr.hpp  text screen and video modes
//   platkbd.hpp  keyboard (BIOS words), key scripts, the terminal decoder
//   platgfx.hpp  VGA graphics, DAC and palette registers, image buffers
//   platsys.hpp  backend selection, clock, speaker
//   platdos.hpp  drives, DOS paths, directory calls, critical-error hook
//   dospath.hpp  PlatHostPath, the path resolution the programs plug into
//                the image-file library (IfiSetPathResolver)
//   platexec.hpp program chaining (exec with a PATH search, .COM/.EXE/.BAT)
//                and the command interpreter for batch files and command lines
//
// The framebuffer can be saved as an image file with PlatSaveFrame
// (tests/platsnap.hpp: it joins this layer and the image-file library).
#pragma once

#include "dospath.hpp"
#include "platdos.hpp"
#include "platexec.hpp"
#include "platgfx.hpp"
#include "platkbd.hpp"
#include "platscr.hpp"
#include "platsys.hpp"
