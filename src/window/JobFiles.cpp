#include "window/JobFiles.h"
