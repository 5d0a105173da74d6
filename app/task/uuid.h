// Random (version 4) UUIDs in their lower-case text form, for names of temporary files that no
// other file in the same folder can have.
#pragma once

#include <uuid/uuid.h>

#include <string>

namespace quorv::task {

inline std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace quorv::task
