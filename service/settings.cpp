#include "service/settings.h"

namespace pomu::service {

Settings default_settings() { return Settings{}; }

Result<Settings> load_settings() { return fail("not built yet"); }

}  // namespace pomu::service
