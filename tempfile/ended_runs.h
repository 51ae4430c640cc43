// What runs of the tool that ended before their end left behind: their
// temporaries, removed by a later run, and old backups they set aside,
// which only the user may remove.
#pragma once

#include "fs/fs.h"

/// Removes from `folder` the files that ended runs of the tool left as
/// `.zapsub-PID-R.tmp` (PID a process number in decimal, R 16 hexadecimal
/// digits), the tool's own bytes alone: a result file's record, a repaired
/// copy or a copy made for a backup, whole or in part. Only a regular file
/// (no link, no folder) of this process's user (anyone's, on a volume that
/// records no owners) goes, and only where the system says that no process
/// of that number runs and none holds a lock on the file (entry_is_locked:
/// a run in another numbering of processes): a live one keeps its files,
/// whatever program it is now, and so does a number the system cannot
/// tell of. Nothing goes in a
/// folder that other machines may share, where a number may be another
/// machine's process. Names of any other form are left alone. What may be
/// someone's text is never removed, only handed to `keep(name, ending,
/// context)` for the caller to name it, where its run has ended: an old
/// backup set aside (`.zapsub-PID-R.&1A`), and what stood under a file's
/// name when a run exchanged it with its repair (`.zapsub-PID-R.prev`:
/// the original, or another program's save). Gives the count of files
/// removed, or -1 with errno where the folder cannot be listed.
int sweep_ended_runs_files(const OpenFolder& folder,
                           void (*keep)(const char* name, const char* ending, void* context),
                           void* context);

/// The process number in a name of the tool's own with `ending` (".tmp",
/// ".prev" or ".&1A"): ".zapsub-PID-R" and the ending, R 16 hexadecimal digits as
/// own_name writes them. Gives -1 for any other name.
long own_name_process(const char* name, const char* ending);
