// The process layer: what the run needs of its own process beyond the
// files, every signal the tool handles among it, in one header with one
// implementation file per platform. It builds on the file-system layer,
// never the reverse.
#pragma once

#include <cstdint>

#include "fs/fs.h"

/// Settles, once at start-up, what signals do to the run: a write to a
/// closed pipe or past a file-size limit fails with an error that the
/// caller sees instead of ending the process; a lease's break is asked
/// about, never signalled; an interruption (Ctrl-C, a hang-up, a request to
/// end, a quit, a timer or a limit) removes the guarded temporary and puts
/// the terminal back before it ends the process as it would have. An
/// interruption that the caller of zapsub ignores stays ignored.
void settle_signals();

/// Most temporaries guarded at once: a run has two at most (with `k` on a
/// volume without links, the repaired copy and the old backup's copy).
constexpr int kGuardedTemporaries = 4;

/// Puts the temporary file `name` in `folder` on the list of those that an
/// interruption removes, every one of them, before the process ends by it;
/// both must stay valid until unguard_temporary. To be called with the
/// interruptions held, once the file exists. Gives the guard's number, or
/// -1 with EMFILE where kGuardedTemporaries are guarded already. NewFile
/// does this for its file.
int guard_temporary(const OpenFolder& folder, const char* name);

/// Takes the temporary of guard number `guard` (from guard_temporary; -1
/// for none) off the list, leaving the others on it.
void unguard_temporary(int guard);

/// True only where the system says that no process of number `id` is
/// running, here (one that has ended but is not yet waited for counts as
/// running); false where one is, whatever program it is, or where it
/// cannot tell.
bool process_has_ended(long id);

/// Names the function that puts the terminal back as it was, for an
/// interruption that comes while it is changed; nullptr when it is as it
/// was. The function may run at any instant, in a signal handler: it may
/// make only async-signal-safe calls.
void guard_terminal(void (*restore)());

/// Holds back the interruptions for its lifetime, so that a sequence of
/// renames runs whole; holds nest, and once the last goes what was held
/// before the first is put back.
class HeldInterruptions {
 public:
  HeldInterruptions();
  ~HeldInterruptions();
  HeldInterruptions(const HeldInterruptions&) = delete;
  HeldInterruptions& operator=(const HeldInterruptions&) = delete;
};

/// True when the command-line argument `argument`, number `index`, is the
/// name the user gave. A system that hands programs their arguments in a
/// narrower character set than its names (the ANSI code page on Windows)
/// turns each character that the set lacks into another one, which names
/// another file or none.
bool argument_is_faithful(int index, const char* argument);

/// The vector instructions of the stripping kernels that this processor
/// runs and the system lets programs use.
struct VectorInstructions {
  bool ssse3 = false;
  bool avx2 = false;
};

/// What the system found of the processor when it started the process: a
/// program's own look (cpuid, a dozen times) traps to the hypervisor on a
/// virtual machine each time, which a small repair would feel. Valid
/// before any constructor runs.
VectorInstructions vector_instructions();

/// Starts loading, on a thread of its own, the system libraries that the
/// run needs only after its first steps, so that the loading overlaps those
/// steps rather than preceding them; the first call into such a library
/// waits for the load where it is still going. Nothing where the system
/// loads none.
void start_loading_libraries();
