#include "errors/Support.h"

namespace vutra {

void vbcsInitialise() {}

}  // namespace vutra
