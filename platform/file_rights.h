#pragma once

// Work on files done with the rights of a local user who asked for it, not with the
// service's own: what that user cannot open, the work cannot open either.

#include <functional>

#include "base/error.h"
#include "platform/local_socket.h"

namespace pomu::platform {

// Runs `body` on a thread of its own whose access to files is checked as the system checks
// it for `user` (its user, group and supplementary groups, and no privilege that overrides
// file permissions), and waits for it. The rest of the process keeps its rights. Runs it on
// the calling thread when `user` is who the process already is. An error when the thread
// cannot be started or cannot take those rights; `body` has not run then.
Result<void> run_with_file_rights(const PeerCredentials& user, const std::function<void()>& body);

}  // namespace pomu::platform
