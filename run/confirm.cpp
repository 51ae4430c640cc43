// The size confirmation screen shown before a repair with the 'b' switch.
#include "console/console.h"
#include "run/outcome.h"
#include "run/run.h"

void blank_screen() {
  // Plain spaces, no cursor control: it must work on any console.
  for (int line = 0; line < 27; ++line) {
    print_text("%79s\n", "");
  }
}

RunEnd confirm_sizes(const RunState& state) {
  blank_screen();
  print_text(
      "%s size: \t\tdisplayed \t%ld\n\t\t\t\t\t\tdisk \t%ld\n"
      "\t\t\texit & leave EOFs as is: [Esc]\n\n\n\n\n\n\n\n\n\n",
      state.input_path, static_cast<long>(state.displayed_size),
      static_cast<long>(state.disk_size));
  int key = read_key();
  // Without a key nobody has confirmed, so the file stays as it is.
  if (key != kEscKey && key != kNoKey) return kRunGoesOn;
  auto loss = static_cast<std::int32_t>(static_cast<std::uint32_t>(state.displayed_size) -
                                        static_cast<std::uint32_t>(state.disk_size));
  report_outcome(state, {state.input_path, ~state.disk_size, loss});
  return 0;
}
