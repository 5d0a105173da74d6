// The route table of the HTTP router, and the /info route.
#include "app/web/image.h"
#include "app/web/page.h"
#include "app/web/server.h"

namespace quorv::web {
namespace {

// Tells the front-end that the back-end is up; reads nothing and changes nothing.
void Info(Context& c) {
  c.Res.status = 200;
  c.Res.set_content(R"({"ack":true})", "application/json; charset=utf-8");
}

}  // namespace

void AddRoutes(Router& r) {
  r.GET("/info", Info);
  r.GET("/image/:id/:type", Image);
  AddPageRoutes(r);
}

}  // namespace quorv::web
