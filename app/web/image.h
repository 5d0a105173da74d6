// The image route, GET /image/:id/:type: a task image's original, its compressed output, or its
// thumbnail (with the built-in placeholder when no thumbnail can be made).
#pragma once

#include "app/web/router.h"

namespace quorv::web {

// Handler of GET "/image/:id/:type". Looks the image up in the process-wide task manager.
void Image(Context& c);

}  // namespace quorv::web
