// Test support, all of it: what the tests, the example writer and the
// benchmark's and fuzzer's input writers build their fixtures with.
//
//   fixture/containers  containers and blocks, random valid blocks, the
//                       reference IMA ADPCM decoder and encoder
//   fixture/banks       SoundBanks and file packages
//   fixture/files       UTF-8 paths, per-test directories, whole files
//   fixture/streams     streams that hold data or fail; diagnostic lines
//   fixture/runner      the built binary run as its own process
#pragma once

#include "fixture/banks.hpp"
#include "fixture/containers.hpp"
#include "fixture/files.hpp"
#include "fixture/runner.hpp"
#include "fixture/streams.hpp"
