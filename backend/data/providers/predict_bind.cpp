#include "data/providers/predict.h"

namespace qx {
namespace predict {
void bind_polymarket();
void bind_kalshi();
}  // namespace predict

void bind_predict_providers() {
  predict::bind_polymarket();
  predict::bind_kalshi();
}

}  // namespace qx
