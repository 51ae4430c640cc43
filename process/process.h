// The process layer: what the run needs of its own process beyond the
// files, in one header with one implementation file per platform.
#pragma once

#include "fs/fs.h"

/// This process's number, to make names of its own.
long process_id();

/// Names the temporary file, `name` in `folder`, that an interruption
/// (Ctrl-C, a hang-up, a request to end, a quit, a timer or a limit) removes
/// before the process ends by it, as it would have ended; nullptr when there
/// is none. Both must stay valid while they are named. NewFile does this for
/// its file.
void guard_temporary(const OpenFolder* folder, const char* name);

/// Holds back the interruptions until release_interruptions, so that a
/// sequence of renames runs whole. HeldInterruptions does both.
void hold_interruptions();
void release_interruptions();

/// Holds back the interruptions for its lifetime.
class HeldInterruptions {
 public:
  HeldInterruptions() { hold_interruptions(); }
  ~HeldInterruptions() { release_interruptions(); }
  HeldInterruptions(const HeldInterruptions&) = delete;
  HeldInterruptions& operator=(const HeldInterruptions&) = delete;
};

/// Makes a write to a closed pipe, or past a file-size limit, fail with an
/// error that the caller sees instead of ending the process.
void make_failed_writes_errors();

/// True when the command-line argument `argument`, number `index`, is the
/// name the user gave. A system that hands programs their arguments in a
/// narrower character set than its names (the ANSI code page on Windows)
/// turns each character that the set lacks into another one, which names
/// another file or none.
bool argument_is_faithful(int index, const char* argument);
