// The names of the tool's own files: a repaired copy before it takes its
// place, an old backup set aside.
#pragma once

#include <cstddef>

/// This process's number, to make names of its own.
long process_id();

/// Room for a name of the tool's own, end included.
constexpr std::size_t kOwnNameRoom = 48;

/// Writes the `attempt`-th name of this process's own with `ending` (".tmp"
/// for a new copy, ".&1A" for a backup set aside) into `name`, of
/// kOwnNameRoom bytes: ".zapsub-PID-N" and the ending. Short, so that it fits
/// wherever the user's names do, and counted, so that a name left by a run
/// that was killed never blocks a later one.
void own_name(unsigned attempt, const char* ending, char* name);

/// Most names of its own that a run tries before it gives up.
constexpr unsigned kOwnNameAttempts = 100;
