// Handing work to the window's main loop from any thread.
#pragma once

#include <functional>

namespace shell {

// Runs `work` on the main loop, never on the calling thread; callable from any thread. `work` may own what only
// the main thread may release (a PendingReply): it is run and destroyed there. Once the loop has ended, work is
// dropped unrun and what it owns is left to the process's end.
void run_on_main(std::move_only_function<void()> work);

}  // namespace shell
