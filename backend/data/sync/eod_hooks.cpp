#include "data/sync/eod_hooks.h"

namespace qx::sync {

EodHooks& eod_hooks() {
  static EodHooks hooks;
  return hooks;
}

}  // namespace qx::sync
