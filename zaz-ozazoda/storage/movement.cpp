/*
 * Writes the name of a copy order for debug output, or the type's name for a value outside the
 * enumerators.
 */
#include "zaz-ozazoda/storage/movement.h"

namespace zaz_ozazoda::storage::movement {

void debug_write(std::string& out, CopyOrder order) {
  switch (order) {
    case CopyOrder::Semantic: out += "Semantic"; return;
    case CopyOrder::Physical: out += "Physical"; return;
    case CopyOrder::Panels: out += "Panels"; return;
  }
  out += "CopyOrder";
}

}  // namespace zaz_ozazoda::storage::movement
