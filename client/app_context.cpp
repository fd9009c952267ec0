/*
 * Builds the served page's content security policy, with the game image origin and the IPC origin
 * spliced into it, and puts it in the app context.
 */
#include "client/app_context.h"

#include "records/catalog.h"

namespace pomu::client {

ContentPolicy content_policy() {
  std::string text = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: ";
  text += records::kGameImageOrigin;
  text += "; font-src 'self'; connect-src ipc: ";
  text += kIpcOrigin;
  return {std::move(text)};
}

AppContext build_app_context() {
  AppContext context;
  context.policy = content_policy();
  return context;
}

}  // namespace pomu::client
