#include "services/market/screener_lookups.h"

namespace qx {

ScreenerLookups& screener_lookups() {
  static ScreenerLookups lookups;
  return lookups;
}

}  // namespace qx
